// The handlers of the names that have no tool family of their own: the mounted-tool path (a
// name outside the built-in tools admitted under a plan that holds mcp_mount, and the hub's
// gems), and the built-in tools this build does not serve yet.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

// Relays the call to the mounted server whose tool it names. No server is mounted by this
// build, so every name answers "unknown tool {name}".
[[nodiscard]] HandlerResult mounted_tool(const ToolCall& call);

// "{tool} is not served by this build yet".
[[nodiscard]] HandlerResult not_served_yet(const ToolCall& call);

}  // namespace tarnwick_mcp
