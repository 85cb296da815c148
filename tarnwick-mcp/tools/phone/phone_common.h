// What the phone tools share: the resources they require, resolving a line argument, and the
// text shaping of their cards. Internal to the phone tools.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/tool_handler.h"
#include "tarnwick/line.h"
#include "tarnwick/phone.h"

namespace tarnwick_mcp::phone {

// The directory, or the "directory is held by the authority" refusal.
[[nodiscard]] std::expected<const tarnwick::Directory*, HandlerError> require_directory(
    const ToolCall& call);
// The companion tables, or the "phone tables are held by the authority" refusal.
[[nodiscard]] std::expected<const tarnwick::PhoneTables*, HandlerError> require_tables(
    const ToolCall& call);

// The current line a key names (successors followed): absent when none does; a store or
// ledger failure is its error text.
[[nodiscard]] std::expected<std::optional<tarnwick::Line>, HandlerError> resolve(
    const tarnwick::Directory& directory, std::string_view key);

// The first `count` hexadecimal digits of the line's bcid.
std::string bcid_prefix(const tarnwick::Line& line, std::size_t count);
// " @{seat}", or nothing when the line has no seat.
std::string seat_part(const tarnwick::Line& line);
// "#{n}", or "none".
std::string cursor_text(const std::optional<std::uint64_t>& cursor);

}  // namespace tarnwick_mcp::phone
