// The command line: argument grammar, dispatch, usage text and exit codes, and the start-up
// of `serve`.
#pragma once

#include <span>
#include <string>

namespace tarnwick_mcp {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailedTable = 1;
inline constexpr int kExitUsage = 2;  // usage, refusal and start-up failure

// Runs the command named by args (the process arguments after the program name) and returns
// the process's exit code. Diagnostics go to standard error prefixed "tarnwick-mcp: ".
int run_cli(std::span<const std::string> args);

std::string usage_text();

}  // namespace tarnwick_mcp
