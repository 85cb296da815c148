// The stdio session: one JSON-RPC message per line on standard input, one response per line
// on standard output, answered strictly one at a time and flushed at once. After a message
// whose answer mounted or released an MCP server, the session also sends the notification
// notifications/tools/list_changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"

namespace tarnwick_mcp {

// A line longer than this is answered with a parse error and skipped, so a runaway writer
// cannot make the session grow without limit.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Runs until standard input ends or fails. Every message goes through the authority client's
// answering entry, with `bearer` (the process's capability, when it holds one) as the token of
// the phone tools a spoke forwards. Nothing but responses and that notification is written to
// standard output; a response that cannot be written is dropped and the session goes on.
void run_stdio_session(const ServerState& state, const PresentedLine& line,
                       std::optional<std::string> bearer);

}  // namespace tarnwick_mcp
