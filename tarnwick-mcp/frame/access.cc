#include "tarnwick-mcp/frame/access.h"

#include <algorithm>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "tarnwick-mcp/frame/effective_plan.h"

namespace tarnwick_mcp {
namespace {

constexpr std::int64_t kMinuteUs = 60'000'000;
constexpr std::int64_t kDayUs = 86'400'000'000;

bool holds(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

velmara::Refusal outside_lobby_kit(std::string_view name) {
  return {velmara::RefusalClass::kGemNotSocketed, std::string(name) + " is outside the lobby kit"};
}

velmara::Refusal not_socketed(std::string detail) {
  return {velmara::RefusalClass::kGemNotSocketed, std::move(detail)};
}

// Whether the tool is refused "no voice" under the plan of this exact name.
bool voiceless_under(const ToolEntry& entry, std::string_view plan) {
  auto named = velmara::parse_plan(plan);
  return named && velmara::plan_name(*named) == plan && entry.voiceless.has(*named);
}

// The ceiling check: the rows already billed to the capability within the window.
std::optional<velmara::Refusal> ceiling_refusal(std::span<const std::int64_t> billed_at,
                                                std::optional<std::int64_t> ceiling,
                                                std::int64_t since, std::string_view label) {
  if (!ceiling) return std::nullopt;
  auto billed = std::ranges::count_if(billed_at, [&](std::int64_t at) { return at >= since; });
  if (*ceiling >= 0 && billed < *ceiling) return std::nullopt;
  return velmara::Refusal{velmara::RefusalClass::kRateCeilingExceeded,
                          std::string(label) + "=" + std::to_string(*ceiling)};
}

}  // namespace

ToolClass classify_tool(const ToolEntry* entry, const EffectivePlan& plan) {
  if (entry != nullptr) return entry->gem ? ToolClass::kGem : ToolClass::kKnown;
  return holds(plan.tools, "mcp_mount") ? ToolClass::kMounted : ToolClass::kUnknown;
}

bool under_lobby(const PresentedLine& line, const EffectivePlan& plan) {
  return plan.name == "lobby" || (line.plan && *line.plan == "lobby");
}

std::optional<velmara::Refusal> lobby_refusal(const PresentedLine& line,
                                              const EffectivePlan& plan) {
  if (!line.hash || !under_lobby(line, plan) || lobby_open()) return std::nullopt;
  return velmara::Refusal{velmara::RefusalClass::kLobbyClosed, {}};
}

CountedGates counted_gates(const PresentedLine& line, const EffectivePlan& plan) {
  if (!line.hash) return {};
  CountedGates gates{line.single_use, Ceilings{line.per_minute, line.per_day}};
  if (!gates.ceilings.per_minute || !gates.ceilings.per_day) {
    Ceilings of_plan = plan_ceilings(plan.name);
    if (!gates.ceilings.per_minute) gates.ceilings.per_minute = of_plan.per_minute;
    if (!gates.ceilings.per_day) gates.ceilings.per_day = of_plan.per_day;
  }
  return gates;
}

std::optional<std::int64_t> counted_since(const CountedGates& gates, std::int64_t now_us) {
  if (gates.ceilings.per_day) return now_us - kDayUs;
  if (gates.ceilings.per_minute) return now_us - kMinuteUs;
  return std::nullopt;
}

std::optional<velmara::Refusal> counted_refusal(const CountedGates& gates, bool ever_billed,
                                                std::span<const std::int64_t> billed_at,
                                                std::int64_t now_us) {
  if (gates.single_use && ever_billed) {
    return velmara::Refusal{velmara::RefusalClass::kCapSpent, {}};
  }
  if (auto r =
          ceiling_refusal(billed_at, gates.ceilings.per_minute, now_us - kMinuteUs, "per_minute")) {
    return r;
  }
  return ceiling_refusal(billed_at, gates.ceilings.per_day, now_us - kDayUs, "per_day");
}

velmara::Refusal uncountable_refusal() {
  return {velmara::RefusalClass::kRateCeilingExceeded,
          "calls.qrm cannot be written, so the call cannot be counted"};
}

bool tool_allowed(std::string_view plan, std::string_view tool, const Spells& spells) {
  velmara::Plan named = velmara::parse_plan(plan).value_or(velmara::Plan::kTarnwick);
  const ToolEntry* entry = find_tool(tool);
  if (entry != nullptr && entry->voiceless.has(named)) return false;
  if (holds(spells.denials, tool)) return false;
  if (named == velmara::Plan::kCash) return plan_membership_holds(named, tool);
  if (entry != nullptr && entry->gem) return holds(spells.grants, tool);
  return plan_membership_holds(named, tool) || holds(spells.grants, tool);
}

std::optional<velmara::Refusal> serving_role_refusal(velmara::Role role, std::string_view tool) {
  const ToolEntry* entry = find_tool(tool);
  if (entry == nullptr || !entry->serving_role || *entry->serving_role == role) {
    return std::nullopt;
  }
  return velmara::Refusal{velmara::RefusalClass::kNotThisRole,
                          std::string(tool) + " is served by the " +
                              std::string(velmara::role_name(*entry->serving_role))};
}

std::optional<velmara::Refusal> socket_check(velmara::Role role, std::string_view plan,
                                             const PresentedLine& line, std::string_view tool,
                                             std::optional<Spells>* spells_read) {
  if (auto refusal = serving_role_refusal(role, tool)) return refusal;
  if (plan == "guest") return not_socketed(std::string(tool) + " is outside the guest pool");
  if (!line.line && !line.declared) return not_socketed(std::string(tool) + ": no line presented");
  const std::string who = display_form(line);
  std::optional<Spells> own;
  std::optional<Spells>& spells = spells_read != nullptr ? *spells_read : own;
  if (!spells) spells = socketed_spells(who);
  if (tool_allowed(plan, tool, *spells)) return std::nullopt;
  return not_socketed(std::string(tool) + " is not socketed on " + who + " (sockets.qrm)");
}

std::optional<velmara::Refusal> access_refusal(velmara::Role role, const PresentedLine& line,
                                               const EffectivePlan& plan, std::string_view name,
                                               const ToolEntry* entry) {
  switch (classify_tool(entry, plan)) {
    case ToolClass::kGem:
      return socket_check(role, plan.name, line, name);
    case ToolClass::kMounted:
      return std::nullopt;
    case ToolClass::kUnknown:
      if (under_lobby(line, plan)) return outside_lobby_kit(name);
      return velmara::Refusal{velmara::RefusalClass::kNotOnThisPlan, "unknown tool"};
    case ToolClass::kKnown:
      break;
  }
  if (holds(plan.tools, name)) return std::nullopt;
  if (voiceless_under(*entry, plan.name)) {
    return velmara::Refusal{velmara::RefusalClass::kNoVoiceOnThisPlan, {}};
  }
  if (under_lobby(line, plan)) return outside_lobby_kit(name);
  const std::string tool(name);
  return velmara::Refusal{velmara::RefusalClass::kNotOnThisPlan,
                          "no capability for " + tool + " under the " + plan.name + " plan on " +
                              chassis::chassis_name() +
                              "\nplan: a row in plans.qrm (kind=line name=\"" + display_form(line) +
                              "\" tools=\"…\"), or a capability minted with --plan"};
}

}  // namespace tarnwick_mcp
