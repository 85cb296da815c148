/*
 * Refuses any call routed to a built-in tool this build does not serve, naming the tool.
 */
#include "tarnwick-mcp/frame/fallback_handlers.h"

#include <string>

namespace tarnwick_mcp {

HandlerResult not_served_yet(const ToolCall& call) {
  return std::unexpected(failed(std::string(call.tool) + " is not served by this build yet"));
}

}  // namespace tarnwick_mcp
