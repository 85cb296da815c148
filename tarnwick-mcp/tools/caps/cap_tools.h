// The capability gems as the frame calls them: cap_mint (mint a bearer capability for a line
// under a plan and scope, the token returned once in structuredContent) and cap_revoke (by hash,
// or every live capability of a line). Served by the authority.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult cap_mint_tool(const ToolCall& call);
[[nodiscard]] HandlerResult cap_revoke_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
