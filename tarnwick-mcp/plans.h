// What a presented line may do: its effective plan and tool list, the rate ceilings of a
// plan, the per-line socket grants and denials, and which role serves which tool.
//
// Nothing here is cached: every call reads plans.qrm and sockets.qrm afresh, so a new row
// takes effect on the next request. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/presented_line.h"
#include "velmara-wire/enums.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {

struct EffectivePlan {
  std::string name;
  std::vector<std::string> tools;
};

// The plan and the ordered tool list the presented line may use. Ensures (creates, seeds or
// migrates) plans.qrm first; failures of that are ignored.
EffectivePlan effective_plan(const PresentedLine& line);

struct Ceilings {
  std::optional<std::int64_t> per_minute;
  std::optional<std::int64_t> per_day;
};

// The ceilings of the last "plan" row named exactly plan; a null, negative or missing cell,
// an unreadable table or no such row gives none.
Ceilings plan_ceilings(std::string_view plan);

struct Spells {
  std::vector<std::string> grants;
  std::vector<std::string> denials;
};

// The socket spells of sockets.qrm rows whose agent equals display_form (ASCII
// case-insensitive), the last row per spell deciding. Missing or unreadable: none.
Spells socketed_spells(std::string_view display_form);

// Whether plan (a named plan's word; anything else counts as "tarnwick") lets tool run.
bool tool_allowed(std::string_view plan, std::string_view tool, const Spells& spells);

// "not this role: {tool} is served by the {role}" when another role serves the tool.
std::optional<velmara::Refusal> serving_role_refusal(velmara::Role role, std::string_view tool);

// Whether a gem may run for this caller; plan is the caller's effective plan name.
std::optional<velmara::Refusal> socket_check(velmara::Role role, std::string_view plan,
                                             const PresentedLine& line, std::string_view tool);

// The lobby switch: the last "state" row named "lobby" of plans.qrm has tools "open".
bool lobby_open();

// Whether the built-in membership of a named plan holds tool (gems never; fleet also holds
// door_who, door_spokes and door_health, which no list shows).
bool plan_membership_holds(velmara::Plan plan, std::string_view tool);

// The built-in tool list of a named plan, in list order (cash, rmm_read, rmm_history, the
// table-listed tools, dnx_pull, table_pull, each when the plan holds it).
std::vector<std::string> builtin_plan_tools(velmara::Plan plan);

}  // namespace tarnwick_mcp
