/*
 * Helpers shared by the phone tools. The two require_ functions hand out pointers into the call's
 * state, or a not-on-this-plan refusal when that state is absent. resolve turns a directory lookup
 * failure into a failed handler error. The remaining functions format line and cursor fragments
 * for cards.
 */
#include "tarnwick-mcp/tools/phone/phone_common.h"

#include "tarnwick/retirement.h"
#include "wire/text.h"

namespace tarnwick_mcp::phone {

std::expected<const tarnwick::Directory*, HandlerError> require_directory(const ToolCall& call) {
  if (!call.state.directory)
    return std::unexpected(not_on_this_plan("directory is held by the authority"));
  // The pointer is valid only as long as call.state holds the directory.
  return &*call.state.directory;
}

std::expected<const tarnwick::PhoneTables*, HandlerError> require_tables(const ToolCall& call) {
  if (!call.state.phone_tables)
    return std::unexpected(not_on_this_plan("phone tables are held by the authority"));
  return &*call.state.phone_tables;
}

std::expected<std::optional<tarnwick::Line>, HandlerError> resolve(
    const tarnwick::Directory& directory, std::string_view key) {
  auto found = tarnwick::resolve_current(directory, key);
  if (!found) return std::unexpected(failed(found.error()));
  return std::move(*found);
}

std::string bcid_prefix(const tarnwick::Line& line, std::size_t count) {
  // substr clamps, so a count past the hex length returns the whole hex.
  return tarnwick::bcid_hex(line.bcid).substr(0, count);
}

std::string seat_part(const tarnwick::Line& line) {
  return line.seat ? " @" + *line.seat : std::string();
}

std::string cursor_text(const std::optional<std::uint64_t>& cursor) {
  return cursor ? "#" + std::to_string(*cursor) : std::string("none");
}

}  // namespace tarnwick_mcp::phone
