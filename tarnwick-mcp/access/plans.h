// plans.qrm, the table of the chassis root that decides which plan a presented line is on:
// plans, kind-to-plan maps, per-line overrides, the lobby switch, ceilings. (Grants and denials
// of single tools are sockets.qrm's, in sockets.h.)
//
// Nothing here is cached: every call reads the tables afresh, so a new row takes effect on the
// next request. Which tools a plan holds is the catalogue's business (frame/effective_plan.h);
// this module only reads and writes rows. Callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_mcp {

// A plan name and the ordered tool names it lets a presented line use.
struct EffectivePlan {
  std::string name;
  std::vector<std::string> tools;
};

// One row as plans.qrm stores it; ceilings are absent when null.
struct PlanRow {
  std::string kind;
  std::string name;
  std::string tools;
  std::string by_cell;
  std::int64_t at = 0;
  std::optional<std::int64_t> per_minute;
  std::optional<std::int64_t> per_day;
};

// Creates plans.qrm with the rows `seed` gives when it is missing (published with its rows, in
// one commit), and migrates a table that lacks the ceiling fields (migrate_plans). A failure is
// one line on standard error and is otherwise ignored: the plan is computed from whatever can
// be read afterwards.
void ensure_plans(const std::function<std::vector<PlanRow>()>& seed);
// Migrates a plans.qrm that lacks the ceiling fields (the old file kept aside as
// plans.qrm.pre-limits-{t}); creates nothing. A failure is one line on standard error.
void migrate_plans();
// Whether anything stands at plans.qrm's path.
bool plans_present();

// Every live row of plans.qrm in table order; nullopt when the table cannot be opened or lacks
// kind, name or tools.
std::optional<std::vector<PlanRow>> read_plan_rows();

struct Ceilings {
  std::optional<std::int64_t> per_minute;
  std::optional<std::int64_t> per_day;
};

// The ceilings of the last "plan" row named exactly plan; a null, negative or missing cell,
// an unreadable table or no such row gives none.
Ceilings plan_ceilings(std::string_view plan);

// The lobby switch: the last "state" row named "lobby" of plans.qrm has tools "open".
bool lobby_open();

}  // namespace tarnwick_mcp
