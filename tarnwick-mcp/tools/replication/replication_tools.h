// The replication tools of the authority: table_pull (any table of the replica set) and
// dnx_pull (dns). Each answers the rows the caller lacks since the mero root it holds, as the
// RÉPLIQUE card and the pull answer as structured content; any other role refuses them.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult table_pull_tool(const ToolCall& call);
[[nodiscard]] HandlerResult dnx_pull_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
