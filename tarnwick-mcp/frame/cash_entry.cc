#include "tarnwick-mcp/frame/cash_entry.h"

#include "tarnwick-mcp/frame/access.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "tarnwick-mcp/tools/cash/cash.h"

namespace tarnwick_mcp {
namespace {

ToolHandler handler_of(std::string_view tool) { return routed_handler(find_tool(tool)); }

std::optional<velmara::Refusal> gem_refusal(const ToolCall& call, std::string_view tool) {
  const ToolEntry* entry = find_tool(tool);
  if (entry == nullptr || !entry->gem) return std::nullopt;
  return socket_check(call.state.role, call.plan.name, call.line, tool);
}

}  // namespace

HandlerResult cash_tool(const ToolCall& call) {
  static constexpr CashRoutes kRoutes{
      .handler = handler_of, .gem_refusal = gem_refusal, .table_listed_tools = table_listed_tools};
  return run_cash(call, kRoutes);
}

}  // namespace tarnwick_mcp
