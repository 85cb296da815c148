// The tools/list answer and the tools/call frame.
//
// A refusal is an ordinary tool result with isError true and a refusal card; tools/call never
// fails at the JSON-RPC level.
#pragma once

#include <string_view>

#include "tarnwick-mcp/presented_line.h"
#include "tarnwick-mcp/server_state.h"
#include "velmara-wire/envelope.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// The tool entries the presented line may see, as a JSON array.
wire::JsonValue list_tools(const ServerState& state, const PresentedLine& line);
// The result of calling the tool `name` with `arguments`.
velmara::ToolResult call_tool(ServerState& state, const PresentedLine& line, std::string_view name,
                              const wire::JsonValue& arguments);

}  // namespace tarnwick_mcp
