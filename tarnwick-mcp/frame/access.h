// The admission half of the tools/call frame: how a name is classified, the capability gates,
// the socket check of a gem, the serving role of a tool, and the access step.
//
// Every decision reads the catalogue entry of the tool and the tables of access/ afresh.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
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

// The capability gates (lobby, single use, per-minute and per-day ceilings counted in the
// ledger), applied only to a presented line that came from a capability. now_us is the
// call's wall-clock start.
[[nodiscard]] std::optional<velmara::Refusal> capability_gates(const PresentedLine& line,
                                                               const EffectivePlan& plan,
                                                               std::int64_t now_us);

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

// Whether a gem may run for this caller; plan is the caller's effective plan name.
[[nodiscard]] std::optional<velmara::Refusal> socket_check(velmara::Role role,
                                                           std::string_view plan,
                                                           const PresentedLine& line,
                                                           std::string_view tool);

}  // namespace tarnwick_mcp
