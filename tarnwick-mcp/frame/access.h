// The admission half of the tools/call frame: how a name is classified, the capability gates,
// the socket check of a gem, the serving role of a tool, and the access step.
//
// Every decision reads the catalogue entry of the tool and the tables of access/ afresh.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tarnwick-mcp/access/plans.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/access/sockets.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "velmara-wire/enums.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {

// How the frame treats a name once it is admitted.
enum class ToolClass {
  kGem,
  kKnown,
  kMounted,  // outside the known tools, under a plan that holds mcp_mount
  kUnknown,  // outside the known tools, under a plan without mcp_mount
};

ToolClass classify_tool(const ToolEntry* entry, const EffectivePlan& plan);

// Whether the caller is under the lobby plan: the capability's own plan or the effective one.
bool under_lobby(const PresentedLine& line, const EffectivePlan& plan);

// The capability gates, applied only to a presented line that came from a capability. The
// lobby gate reads plans.qrm; the counted gates (single use, per-minute and per-day ceilings)
// count the capability's rows in the calls ledger, and are checked under the LedgerHold that
// bills the call.
//
// "lobby closed" for a capability under the lobby plan while no open lobby row stands.
[[nodiscard]] std::optional<velmara::Refusal> lobby_refusal(const PresentedLine& line,
                                                            const EffectivePlan& plan);

// The counted gates of a capability: its single-use mark, and its ceilings (its own, else its
// plan's). None for a line that came from no capability.
struct CountedGates {
  bool single_use = false;
  Ceilings ceilings;
  bool any() const { return single_use || ceilings.per_minute || ceilings.per_day; }
};
CountedGates counted_gates(const PresentedLine& line, const EffectivePlan& plan);

// The earliest called_at the ceilings of `gates` count from, for a call starting at now_us
// (wall clock); none without a ceiling.
std::optional<std::int64_t> counted_since(const CountedGates& gates, std::int64_t now_us);

// "cap-spent" or "rate ceiling exceeded: per_minute={N}" / "per_day={N}", given whether any
// row was ever billed to the capability and the called_at of every row billed to it since
// counted_since; now_us is the call's wall-clock start.
[[nodiscard]] std::optional<velmara::Refusal> counted_refusal(
    const CountedGates& gates, bool ever_billed, std::span<const std::int64_t> billed_at,
    std::int64_t now_us);

// The refusal of a call whose counted gates cannot be checked and consumed because the ledger
// cannot be written (another writer held it past the wait, or the store failed): such a call
// is not run, for it would run uncounted. Refused like a call over its ceiling.
velmara::Refusal uncountable_refusal();

// Whether the plan and the sockets let this caller run the tool; entry is the tool's catalogue
// entry, or nullptr for a name outside the catalogue.
[[nodiscard]] std::optional<velmara::Refusal> access_refusal(velmara::Role role,
                                                             const PresentedLine& line,
                                                             const EffectivePlan& plan,
                                                             std::string_view name,
                                                             const ToolEntry* entry);

// Whether plan (a named plan's word; anything else counts as "tarnwick") lets tool run, given
// the line's socket spells.
[[nodiscard]] bool tool_allowed(std::string_view plan, std::string_view tool, const Spells& spells);

// "not this role: {tool} is served by the {role}" when another role serves the tool.
[[nodiscard]] std::optional<velmara::Refusal> serving_role_refusal(velmara::Role role,
                                                                   std::string_view tool);

// Whether a gem may run for this caller; plan is the caller's effective plan name. A caller
// that checks several gems passes spells_read, so that sockets.qrm is read once for all.
[[nodiscard]] std::optional<velmara::Refusal> socket_check(
    velmara::Role role, std::string_view plan, const PresentedLine& line, std::string_view tool,
    std::optional<Spells>* spells_read = nullptr);

}  // namespace tarnwick_mcp
