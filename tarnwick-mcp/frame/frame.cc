#include "tarnwick-mcp/frame/frame.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "platform/system.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/frame/access.h"
#include "tarnwick-mcp/frame/answer.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "tarnwick-mcp/frame/effective_plan.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tool/tool_handler.h"
#include "tarnwick-mcp/tools/mount/mount_tools.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

bool listed(const EffectivePlan& plan, std::string_view tool) {
  return std::find(plan.tools.begin(), plan.tools.end(), tool) != plan.tools.end();
}

}  // namespace

std::string list_tools(const ServerState& state, const PresentedLine& line) {
  EffectivePlan plan = effective_plan(state.role, line);
  std::string tools = "[";
  auto push = [&tools](std::string_view entry_text) {
    if (tools.size() > 1) tools += ',';
    tools += entry_text;
  };
  std::optional<Spells> spells;
  for (const ToolEntry& entry : catalogue()) {
    if (!entry.listed) continue;
    // A socketed gem is listed whatever the plan says.
    bool keep =
        listed(plan, entry.name) ||
        (entry.gem && !socket_check(state.role, plan.name, line, entry.name, &spells).has_value());
    if (keep) push(catalogue_entry_text(entry));
  }
  if (listed(plan, "mcp_mount")) {
    for (wire::JsonValue& mounted : mounted_tool_entries(*state.mounts)) {
      // A mounted tool named like a built-in one is never reached (the built-in answers its
      // name), so listing it would only offer a client two tools of one name.
      const wire::JsonValue* name = wire::json_member(mounted, "name");
      if (name && name->as_string() && find_tool(*name->as_string()) != nullptr) continue;
      push(wire::json_write(mounted));
    }
  }
  tools += ']';
  return tools;
}

velmara::ToolResult call_tool(const ServerState& state, const PresentedLine& line,
                              std::string_view name, const wire::JsonValue& arguments) {
  CallContext call{state, line, std::string(wire::trim(name)), wire::json_write(arguments),
                   platform::monotonic_us()};
  std::int64_t now_us = platform::wall_clock_us();
  EffectivePlan plan = effective_plan(state.role, line);
  const ToolEntry* entry = find_tool(call.tool);
  bool unknown = classify_tool(entry, plan) == ToolClass::kUnknown;

  if (auto refusal = lobby_refusal(line, plan)) return answer_refusal(call, *refusal, unknown);
  // Counting the capability's rows, running the call and billing it happen under one hold of
  // the ledger's writer: between a count and the row that consumes it no other process bills.
  std::optional<LedgerHold> hold;
  std::optional<DoorKept> keep_door;
  if (const CountedGates gates = counted_gates(line, plan); gates.any()) {
    keep_door.emplace();
    auto taken = LedgerHold::take(kGatedLedgerWait);
    if (!taken) return answer_unbilled_refusal(call, uncountable_refusal(), unknown, taken.error());
    call.ledger = &hold.emplace(std::move(*taken));
    // A spent single-use capability shows in its newest row, however old; the ceilings read
    // only the rows of their widest window.
    const bool ever_billed =
        gates.single_use &&
        !billed_times(*line.hash, std::numeric_limits<std::int64_t>::min(), 1).empty();
    std::vector<std::int64_t> recent;
    if (auto since = counted_since(gates, now_us)) recent = billed_times(*line.hash, *since);
    if (auto refusal = counted_refusal(gates, ever_billed, recent, now_us)) {
      return answer_refusal(call, *refusal, unknown);
    }
  }
  if (auto refusal = access_refusal(state.role, line, plan, call.tool, entry)) {
    return answer_refusal(call, *refusal, unknown);
  }
  return answer_handled(call, plan,
                        routed_handler(entry)(ToolCall{state, line, plan, call.tool, arguments}));
}

}  // namespace tarnwick_mcp
