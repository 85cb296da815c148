/*
 * Decides whether a call may proceed. classify_tool sorts a name into gem, known, mounted or
 * unknown. capability_gates applies the lobby, single-use and rate-ceiling gates to a hashed
 * capability from one ledger scan. access_refusal then checks the classified tool against sockets,
 * the plan and the lobby kit. Each returns a refusal, or nullopt to let the call go on.
 */
#include "tarnwick-mcp/frame_access.h"

#include <algorithm>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "tarnwick-mcp/catalogue.h"
#include "tarnwick-mcp/ledger.h"

namespace tarnwick_mcp {
namespace {

// Window lengths in microseconds, matching now_us and the ledger's billed times.
constexpr std::int64_t kMinuteUs = 60'000'000;
constexpr std::int64_t kDayUs = 86'400'000'000;

bool lists(const EffectivePlan& plan, std::string_view tool) {
  return std::find(plan.tools.begin(), plan.tools.end(), tool) != plan.tools.end();
}

velmara::Refusal outside_lobby_kit(std::string_view name) {
  return {velmara::RefusalClass::kGemNotSocketed, std::string(name) + " is outside the lobby kit"};
}

// The ceiling check: the rows already billed to the capability within the window.
std::optional<velmara::Refusal> ceiling_refusal(const std::vector<std::int64_t>& billed_at,
                                                std::optional<std::int64_t> ceiling,
                                                std::int64_t since, std::string_view label) {
  if (!ceiling) return std::nullopt;
  auto billed = std::ranges::count_if(billed_at, [&](std::int64_t at) { return at >= since; });
  // A negative ceiling always refuses. For example, with a ceiling of 5 and five rows in the
  // window, the call is refused with "per_minute=5".
  if (*ceiling >= 0 && billed < *ceiling) return std::nullopt;
  return velmara::Refusal{velmara::RefusalClass::kRateCeilingExceeded,
                          std::string(label) + "=" + std::to_string(*ceiling)};
}

}  // namespace

// Gems are tested before known tools; a name outside the catalogue counts as mounted only when the
// plan lists mcp_mount.
ToolClass classify_tool(std::string_view name, const EffectivePlan& plan) {
  if (is_gem(name)) return ToolClass::kGem;
  if (is_known_tool(name)) return ToolClass::kKnown;
  return lists(plan, "mcp_mount") ? ToolClass::kMounted : ToolClass::kUnknown;
}

bool under_lobby(const PresentedLine& line, const EffectivePlan& plan) {
  return plan.name == "lobby" || (line.plan && *line.plan == "lobby");
}

std::optional<velmara::Refusal> capability_gates(const PresentedLine& line,
                                                 const EffectivePlan& plan, std::int64_t now_us) {
  // A line without a capability hash has no ledger rows to count, so every gate is skipped.
  if (!line.hash) return std::nullopt;
  if (under_lobby(line, plan) && !lobby_open()) {
    return velmara::Refusal{velmara::RefusalClass::kLobbyClosed, {}};
  }
  // The line's own ceilings take precedence; only the missing ones are filled from the plan's.
  Ceilings ceilings{line.per_minute, line.per_day};
  if (!ceilings.per_minute || !ceilings.per_day) {
    Ceilings of_plan = plan_ceilings(plan.name);
    if (!ceilings.per_minute) ceilings.per_minute = of_plan.per_minute;
    if (!ceilings.per_day) ceilings.per_day = of_plan.per_day;
  }
  // When nothing is counted, the ledger is not read at all.
  if (!line.single_use && !ceilings.per_minute && !ceilings.per_day) return std::nullopt;
  // One scan of the ledger serves every gate of the call.
  const std::vector<std::int64_t> billed_at = billed_times(*line.hash);
  // Any billed row, however old, spends a single-use capability.
  if (line.single_use && !billed_at.empty()) {
    return velmara::Refusal{velmara::RefusalClass::kCapSpent, {}};
  }
  // The minute ceiling is checked first, so a call over both ceilings reports per_minute.
  if (auto r = ceiling_refusal(billed_at, ceilings.per_minute, now_us - kMinuteUs, "per_minute")) {
    return r;
  }
  return ceiling_refusal(billed_at, ceilings.per_day, now_us - kDayUs, "per_day");
}

std::optional<velmara::Refusal> access_refusal(velmara::Role role, const PresentedLine& line,
                                               const EffectivePlan& plan, std::string_view name,
                                               ToolClass tool_class) {
  switch (tool_class) {
    // Gems pass on the socket check alone, whatever the plan lists.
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
  if (lists(plan, name)) return std::nullopt;
  // Only when the plan does not list phone_call do guest, cell and cash get the voice refusal
  // rather than the generic one.
  if (name == "phone_call" &&
      (plan.name == "guest" || plan.name == "cell" || plan.name == "cash")) {
    return velmara::Refusal{velmara::RefusalClass::kNoVoiceOnThisPlan, {}};
  }
  if (under_lobby(line, plan)) return outside_lobby_kit(name);
  std::string tool(name);
  // The message names the chassis and the two ways to grant the tool: a line row in plans.qrm or a
  // capability minted with --plan.
  return velmara::Refusal{velmara::RefusalClass::kNotOnThisPlan,
                          "no capability for " + tool + " under the " + plan.name + " plan on " +
                              chassis::chassis_name() +
                              "\nplan: a row in plans.qrm (kind=line name=\"" + display_form(line) +
                              "\" tools=\"…\"), or a capability minted with --plan"};
}

}  // namespace tarnwick_mcp
