// The stdio session: one JSON-RPC message per line on standard input, one response per line
// on standard output, answered strictly one at a time and flushed at once.
#pragma once

#include <cstddef>

#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"

namespace tarnwick_mcp {

// A line longer than this is answered with a parse error and skipped, so a runaway writer
// cannot make the session grow without limit.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Runs until standard input ends or fails. Nothing but responses is written to standard
// output; a response that cannot be written is dropped and the session goes on.
void run_stdio_session(const ServerState& state, const PresentedLine& line);

}  // namespace tarnwick_mcp
