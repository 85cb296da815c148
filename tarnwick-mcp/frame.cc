/*
 * Lists and dispatches the tools that a presented capability may use. list_tools walks the
 * catalogue order and keeps the names that are in the line's effective plan, plus gems that pass
 * the socket check. call_tool builds the call context and runs the capability gates, then the
 * access check, answering the first refusal found. Otherwise it routes the call through kRoutes
 * and hands the handler's result to answer_handled.
 */
#include "tarnwick-mcp/frame.h"

#include <algorithm>

#include "platform/system.h"
#include "tarnwick-mcp/catalogue.h"
#include "tarnwick-mcp/frame_access.h"
#include "tarnwick-mcp/frame_answer.h"
#include "tarnwick-mcp/minting.h"
#include "tarnwick-mcp/phone_tools.h"
#include "tarnwick-mcp/plans.h"
#include "tarnwick-mcp/tool_handler.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

struct Route {
  std::string_view tool;
  ToolHandler handler;
};

// Searched first and by exact name, so a name listed here goes to its handler whatever its tool
// class.
constexpr Route kRoutes[] = {
    {"cap_mint", cap_mint_tool},
    {"cap_revoke", cap_revoke_tool},
    {"phone_dir", phone_dir_tool},
    {"phone_whois", phone_whois_tool},
    {"phone_text", phone_text_tool},
    {"phone_inbox", phone_inbox_tool},
    {"phone_read", phone_read_tool},
    {"phone_call", phone_call_tool},
    {"phone_subscribe", phone_subscribe_tool},
    {"phone_unsubscribe", phone_unsubscribe_tool},
    {"phone_enroll", phone_enroll_tool},
};

HandlerResult route(const ToolCall& call, ToolClass tool_class) {
  for (const Route& r : kRoutes) {
    if (call.tool == r.tool) return r.handler(call);
  }
  // The mounted-tool path. peer_mint and peer_revoke have no handler of their own and land
  // here like any name that names no mount.
  if (tool_class == ToolClass::kMounted || call.tool == "peer_mint" || call.tool == "peer_revoke") {
    // A mounted tool or a peer name gets "unknown tool"; any other name without a route is
    // reported as not served by this build.
    return std::unexpected(HandlerError{"unknown tool " + std::string(call.tool), {}});
  }
  return std::unexpected(
      HandlerError{std::string(call.tool) + " is not served by this build yet", {}});
}

bool listed(const EffectivePlan& plan, std::string_view tool) {
  return std::find(plan.tools.begin(), plan.tools.end(), tool) != plan.tools.end();
}

}  // namespace

wire::JsonValue list_tools(const ServerState& state, const PresentedLine& line) {
  EffectivePlan plan = effective_plan(line);
  wire::JsonValue tools = wire::JsonValue::array();
  for (std::string_view name : kCatalogueOrder) {
    // A socketed gem is listed whatever the plan says.
    bool keep = listed(plan, name) ||
                (is_gem(name) && !socket_check(state.role, plan.name, line, name).has_value());
    // Entries follow the catalogue order, not the plan's order, and a plan tool missing from
    // kCatalogueOrder is never listed.
    if (keep) tools.push(catalogue_entry(name));
  }
  return tools;
}

velmara::ToolResult call_tool(ServerState& state, const PresentedLine& line, std::string_view name,
                              const wire::JsonValue& arguments) {
  // The name is trimmed once here, so the gates, the routing and the record all see the same name.
  // The arguments are serialized for the record, while the handler gets the parsed value.
  CallContext call{state, line, std::string(wire::trim(name)), wire::json_write(arguments),
                   platform::monotonic_us()};
  // capability_gates judges against this wall-clock time; the monotonic time in the context marks
  // the call's start.
  std::int64_t now_us = platform::wall_clock_us();
  EffectivePlan plan = effective_plan(line);
  ToolClass tool_class = classify_tool(call.tool, plan);
  bool unknown = tool_class == ToolClass::kUnknown;

  // The capability gates run before the role and plan access check. Either refusal is answered
  // together with whether the name was unknown, and no handler runs.
  if (auto refusal = capability_gates(line, plan, now_us)) {
    return answer_refusal(call, *refusal, unknown);
  }
  if (auto refusal = access_refusal(state.role, line, plan, call.tool, tool_class)) {
    return answer_refusal(call, *refusal, unknown);
  }
  return answer_handled(call, plan,
                        route(ToolCall{state, line, plan, call.tool, arguments}, tool_class));
}

}  // namespace tarnwick_mcp
