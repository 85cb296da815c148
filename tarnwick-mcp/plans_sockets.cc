/*
 * Reads per-agent socket spells from sockets.qrm and combines them with plan membership and each
 * tool's serving role to decide whether a call may run. socket_check applies its checks in order:
 * a tool served by another role is refused first, then any tool under the guest plan, then a call
 * with neither a presented nor a declared line. Last comes tool_allowed against the spells of the
 * line's display form.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "tarnwick-mcp/catalogue.h"
#include "tarnwick-mcp/plans.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The first six tools are served only by the authority, and peer_mint and peer_revoke only by the
// hub; any other tool has no serving role, so any role may serve it.
std::optional<velmara::Role> serving_role(std::string_view tool) {
  static constexpr std::array<std::string_view, 6> kAuthority = {
      "cap_mint", "cap_revoke", "pool_admit", "phone_enroll", "dnx_pull", "table_pull"};
  if (std::find(kAuthority.begin(), kAuthority.end(), tool) != kAuthority.end()) {
    return velmara::Role::kAuthority;
  }
  if (tool == "peer_mint" || tool == "peer_revoke") return velmara::Role::kHub;
  return std::nullopt;
}

bool holds(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

velmara::Refusal not_socketed(std::string detail) {
  return {velmara::RefusalClass::kGemNotSocketed, std::move(detail)};
}

}  // namespace

Spells socketed_spells(std::string_view display_form) {
  auto table = chassis::open_for_reading(chassis::table_path("sockets.qrm"));
  if (!table) return {};
  auto agent = qrm::field_position(*table, "agent");
  auto spell = qrm::field_position(*table, "spell");
  auto state = qrm::field_position(*table, "state");
  if (!agent || !spell || !state) return {};

  // Spells in order of first appearance, each with the state of its last row.
  std::vector<std::pair<std::string, std::string>> latest;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    auto who = r.text(agent);
    auto name = r.text(spell);
    // Rows for other agents, or without agent or spell, are skipped. A missing state counts as
    // empty text, which neither grants nor denies but still replaces an earlier state.
    if (!who || !name || !wire::ascii_iequals(*who, display_form)) return;
    std::string lowered = wire::ascii_lower(r.text(state).value_or(""));
    auto it = std::find_if(latest.begin(), latest.end(),
                           [&](const auto& entry) { return entry.first == *name; });
    if (it == latest.end()) {
      latest.emplace_back(std::move(*name), std::move(lowered));
    } else {
      it->second = std::move(lowered);
    }
  });

  Spells spells;
  // Only the states "on" and "off" take effect, in any ASCII case since they were lowered above.
  for (auto& [name, on] : latest) {
    if (on == "on") spells.grants.push_back(name);
    if (on == "off") spells.denials.push_back(name);
  }
  return spells;
}

bool tool_allowed(std::string_view plan, std::string_view tool, const Spells& spells) {
  velmara::Plan named = velmara::parse_plan(plan).value_or(velmara::Plan::kTarnwick);
  using velmara::Plan;
  // phone_call is refused on guest, cell and cash even when a spell grants it. After that a denial
  // wins, cash holds only cash, and a gem runs only when granted. An unknown plan text is judged
  // as tarnwick.
  if (tool == "phone_call" &&
      (named == Plan::kGuest || named == Plan::kCell || named == Plan::kCash)) {
    return false;
  }
  if (holds(spells.denials, tool)) return false;
  if (named == Plan::kCash) return tool == "cash";
  if (is_gem(tool)) return holds(spells.grants, tool);
  return plan_membership_holds(named, tool) || holds(spells.grants, tool);
}

std::optional<velmara::Refusal> serving_role_refusal(velmara::Role role, std::string_view tool) {
  auto serving = serving_role(tool);
  if (!serving || *serving == role) return std::nullopt;
  return velmara::Refusal{
      velmara::RefusalClass::kNotThisRole,
      std::string(tool) + " is served by the " + std::string(velmara::role_name(*serving))};
}

std::optional<velmara::Refusal> socket_check(velmara::Role role, std::string_view plan,
                                             const PresentedLine& line, std::string_view tool) {
  if (auto refusal = serving_role_refusal(role, tool)) return refusal;
  // Under the guest plan every tool that reaches this check is refused, before the line or spells
  // are looked at.
  if (plan == "guest") return not_socketed(std::string(tool) + " is outside the guest pool");
  if (!line.line && !line.declared) return not_socketed(std::string(tool) + ": no line presented");
  const std::string who = display_form(line);
  if (tool_allowed(plan, tool, socketed_spells(who))) return std::nullopt;
  return not_socketed(std::string(tool) + " is not socketed on " + who + " (sockets.qrm)");
}

}  // namespace tarnwick_mcp
