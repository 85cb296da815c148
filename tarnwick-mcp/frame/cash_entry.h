// The cash tool's handler: the cash command line (tools/cash), given the routes it reaches the
// other tools by. It lives in the frame because those routes are the frame's own (the
// catalogue, the socket check), which the tool libraries below the frame cannot link.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult cash_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
