// Answering one JSON-RPC message: initialize, ping, the notifications, tools/list,
// tools/call, the empty resources/list and prompts/list, cap_validate on the authority, and
// unknown methods.
//
// Used by the stdio session for every line it reads. The server state is read-only here;
// callers answer one message at a time.
#pragma once

#include <optional>

#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "velmara-wire/jsonrpc.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// The response to one parsed message, or nothing for notifications, for messages without an
// id, and for anything that is not an object.
std::optional<velmara::Response> handle_request(const ServerState& state, const PresentedLine& line,
                                                const wire::JsonValue& message);

}  // namespace tarnwick_mcp
