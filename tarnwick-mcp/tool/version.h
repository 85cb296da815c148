// The server's version and edition, as --version, the usage text and initialize show them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_mcp {

// From the project's version in the build (one definition for every place that shows it).
inline constexpr std::string_view kVersion = TARNWICK_MCP_VERSION;

// The first 8 hex digits of the SHA-256 of the running executable; "unknown" when it cannot
// be read. Computed at the first call, then remembered for the life of the process.
std::string edition();

}  // namespace tarnwick_mcp
