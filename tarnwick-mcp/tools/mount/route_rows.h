// The mounts' rows in the chassis's route table waymark.qrm (private to the mount tools).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarnwick-mcp/mounts/mounts.h"

namespace tarnwick_mcp::route_rows {

// Appends the mount's route row and commits: its row number. Failure: the store's error name.
[[nodiscard]] std::expected<std::uint64_t, std::string> append_mounted(const Mount& mount);

// Tombstones the live "mounted" rows of the domain `name` (ASCII case ignored) and commits: how
// many. Failures: "waymark.qrm lacks domain", "waymark.qrm lacks status", the store's error name.
[[nodiscard]] std::expected<std::uint64_t, std::string> tombstone_mounted(std::string_view name);

// The lowercase hex SHA-256 of the file at path, or "unresolved" when it is not a regular file
// that can be read whole.
std::string file_sha256(const std::string& path);

}  // namespace tarnwick_mcp::route_rows
