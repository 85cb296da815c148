// The admission half of the tools/call frame: the capability gates and the access step.
// Private to the frame; exposed in a header so its tests can reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick-mcp/plans.h"
#include "tarnwick-mcp/presented_line.h"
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

ToolClass classify_tool(std::string_view name, const EffectivePlan& plan);

// Whether the caller is under the lobby plan: the capability's own plan or the effective one.
bool under_lobby(const PresentedLine& line, const EffectivePlan& plan);

// The capability gates (lobby, single use, per-minute and per-day ceilings counted in the
// ledger), applied only to a presented line that came from a capability. now_us is the
// call's wall-clock start.
std::optional<velmara::Refusal> capability_gates(const PresentedLine& line,
                                                 const EffectivePlan& plan, std::int64_t now_us);

// Whether the plan and the sockets let this caller run the tool.
std::optional<velmara::Refusal> access_refusal(velmara::Role role, const PresentedLine& line,
                                               const EffectivePlan& plan, std::string_view name,
                                               ToolClass tool_class);

}  // namespace tarnwick_mcp
