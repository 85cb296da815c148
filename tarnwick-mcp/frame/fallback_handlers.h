// The handler of the built-in tools this build does not serve yet.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

// "{tool} is not served by this build yet".
[[nodiscard]] HandlerResult not_served_yet(const ToolCall& call);

}  // namespace tarnwick_mcp
