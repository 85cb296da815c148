// The effective plan of a presented line: its plan name and the ordered list of tools it may
// use, computed from plans.qrm, sockets.qrm, the capability it presented and the built-in
// membership of the named plans (the catalogue's plan rules).
//
// On the authority plans.qrm is ensured (created and seeded, or migrated) on every call. On any
// other role it is a replica that holds only what was pulled from the authority: it is
// migrated but never created or seeded, and while it is absent or empty the default rows stand
// in, in memory. Nothing is cached. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/access/plans.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "velmara-wire/enums.h"

namespace tarnwick_mcp {

EffectivePlan effective_plan(velmara::Role role, const PresentedLine& line);

// Whether the built-in membership of a named plan holds tool (gems never; fleet also holds
// door_who, door_spokes and door_health, which no list shows).
bool plan_membership_holds(velmara::Plan plan, std::string_view tool);

// The built-in tool list of a named plan, in plan-list order (cash, rmm_read, rmm_history, the
// table-listed tools, dnx_pull, table_pull, each when the plan holds it).
std::vector<std::string> builtin_plan_tools(velmara::Plan plan);

}  // namespace tarnwick_mcp
