/*
 * Computes a presented line's effective plan in three steps. First the plan rows are read, with
 * seeded defaults standing in on a replica whose table is absent or empty. Then a plan name is
 * chosen from the presented plan, a matching line row, ORVANE_PLAN, or the map row for the line's
 * kind. Last, that name is resolved to a tool list through built-in membership, a plan row, or the
 * text itself as a list. phone_inbox then brings phone_read, and for every plan but guest the
 * line's socketed grants are added and its denials removed.
 */
#include "tarnwick-mcp/frame/effective_plan.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "chassis/environment.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/sockets.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Held by the fleet plan's membership, though no tool list shows them and the catalogue has no
// entry for them.
constexpr std::array<std::string_view, 3> kFleetDoorTools = {"door_who", "door_spokes",
                                                             "door_health"};

// The seeded "plan" rows name the table-listed tools and what follows them in plan-list order
// (dnx_pull, table_pull), not the chassis verbs before them: a seeded fleet row lacks cash,
// rmm_read and rmm_history.
bool seeded(std::string_view tool) {
  // A tool is seeded when its plan-list position is at or past that of the first table-listed
  // tool; a name with no catalogue entry is not seeded.
  const ToolEntry* entry = find_tool(tool);
  const ToolEntry* first_listed = find_tool(table_listed_tools().front());
  return entry != nullptr && entry->plan_order >= first_listed->plan_order;
}

// Builds one plan row per named plan, with tools space-joined in plan-list order, then nine map
// rows tying line kinds to plans; every row shares one author tag and one timestamp.
std::vector<PlanRow> seed_rows() {
  const std::string by_cell = "tarnwick-mcp:" + chassis::chassis_name();
  const std::int64_t now = platform::wall_clock_us();
  std::vector<PlanRow> rows;
  using velmara::Plan;
  for (Plan plan : {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}) {
    std::string tools;
    for (std::string_view tool : plan_order_tools(plan)) {
      // For fleet, cash, rmm_read and rmm_history are skipped here, so its row opens at the first
      // table-listed tool.
      if (!seeded(tool)) continue;
      if (!tools.empty()) tools += ' ';
      tools += tool;
    }
    rows.push_back({"plan", std::string(velmara::plan_name(plan)), tools, by_cell, now, {}, {}});
  }
  const std::array<std::pair<std::string_view, std::string_view>, 9> maps = {{
      {"claude", "fleet"},
      {"codex", "fleet"},
      {"agent", "fleet"},
      {"director", "fleet"},
      {"resident", "fleet"},
      {"persona", "fleet"},
      {"human", "client"},
      {"table", "user"},
      {"module", "user"},
  }};
  for (const auto& [kind, plan] : maps) {
    rows.push_back({"map", std::string(kind), std::string(plan), by_cell, now, {}, {}});
  }
  return rows;
}

// The text split at runs of Unicode white space; "*" (after trimming) is the table-listed
// tools.
std::vector<std::string> split_tools(std::string_view text) {
  // "*" is matched only after trimming the whole text, so " * " expands to the table-listed tools
  // while "* x" splits into the names "*" and "x".
  std::string_view trimmed = wire::trim(text);
  if (trimmed == "*") {
    std::vector<std::string_view> listed = table_listed_tools();
    return {listed.begin(), listed.end()};
  }
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    // The bytes consumed from start to pos are appended whole, so a multi-byte character stays
    // intact; a scalar that fails to decode counts as non-space.
    auto scalar = wire::decode_utf8(trimmed, pos);
    if (scalar && wire::is_unicode_space(*scalar)) {
      // A run of several spaces yields no empty names, because current is pushed only when
      // non-empty.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(trimmed.substr(start, pos - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

EffectivePlan public_plan() { return {"public", {"phone_dir", "phone_whois"}}; }

// The rows the plan is computed from; nullopt when plans.qrm cannot be read.
std::optional<std::vector<PlanRow>> plan_rows(velmara::Role role) {
  // On the authority, seed_rows is handed to ensure_plans as the generator of first contents, and
  // the stored table is then read.
  if (role == velmara::Role::kAuthority) {
    ensure_plans(seed_rows);
    return read_plan_rows();
  }
  // Rows seeded here would sit before the pulled ones, and the replica would never again
  // hold a prefix of the authority's table.
  migrate_plans();
  // The default rows are returned in memory only; a replica's table is never written here.
  if (!plans_present()) return seed_rows();
  auto rows = read_plan_rows();
  // Present but empty also falls back to the defaults, while an unreadable table (nullopt) is
  // passed through.
  if (rows && rows->empty()) return seed_rows();
  return rows;
}

}  // namespace

// The fleet door tools are held without catalogue entries; any other name relies on its entry's
// plans set, and unknown names are never held.
bool plan_membership_holds(velmara::Plan plan, std::string_view tool) {
  if (plan == velmara::Plan::kFleet &&
      std::find(kFleetDoorTools.begin(), kFleetDoorTools.end(), tool) != kFleetDoorTools.end()) {
    return true;
  }
  const ToolEntry* entry = find_tool(tool);
  return entry != nullptr && entry->plans.has(plan);
}

std::vector<std::string> builtin_plan_tools(velmara::Plan plan) {
  std::vector<std::string_view> names = plan_order_tools(plan);
  return {names.begin(), names.end()};
}

EffectivePlan effective_plan(velmara::Role role, const PresentedLine& line) {
  auto rows = plan_rows(role);
  // With no rows, a presented plan is honoured only when it parses as a named plan; custom names
  // and line rows cannot be resolved, so the public plan answers.
  if (!rows) {
    if (line.plan) {
      if (auto named = velmara::parse_plan(*line.plan)) {
        return {std::string(velmara::plan_name(*named)), builtin_plan_tools(*named)};
      }
    }
    return public_plan();
  }

  // Map assignment means a later row of the same kind and name replaces an earlier one.
  std::map<std::string, std::string, std::less<>> plan_rows;
  std::map<std::string, std::string, std::less<>> map_rows;
  std::optional<std::string> line_row;
  for (const PlanRow& row : *rows) {
    if (row.kind == "plan") {
      plan_rows[row.name] = row.tools;
    } else if (row.kind == "map") {
      map_rows[row.name] = row.tools;
    } else if (row.kind == "line" && line.line &&
               (wire::ascii_iequals(row.name, line.line->name) || row.name == line.line->number)) {
      line_row = row.tools;
    }
  }

  // Precedence runs presented plan, line row, ORVANE_PLAN, kind map. For example, a "human" line
  // with none of the first three takes the "client" map row.
  std::string chosen;
  if (line.plan) {
    chosen = *line.plan;
  } else if (line_row) {
    chosen = *line_row;
  } else if (auto env = platform::get_env("ORVANE_PLAN"); env && !wire::trim(*env).empty()) {
    chosen = *env;
  } else if (auto it = line.line ? map_rows.find(line.line->kind) : map_rows.end();
             it != map_rows.end()) {
    chosen = it->second;
  } else {
    return public_plan();
  }

  EffectivePlan result;
  // A name that parses as a named plan uses built-in membership, so a plan row of the same name is
  // not consulted; an unmatched name is read as a literal tool list under "line".
  if (auto named = velmara::parse_plan(chosen)) {
    result = {chosen, builtin_plan_tools(*named)};
  } else if (auto it = plan_rows.find(chosen); it != plan_rows.end()) {
    result = {chosen, split_tools(it->second)};
  } else {
    result = {"line", split_tools(chosen)};
  }

  if (contains(result.tools, "phone_inbox") && !contains(result.tools, "phone_read")) {
    result.tools.emplace_back("phone_read");
  }
  // Grants are appended without duplicates before denials are erased, so a denial beats both a
  // grant and plan membership.
  if (result.name != "guest") {
    Spells spells = socketed_spells(display_form(line));
    for (const std::string& grant : spells.grants) {
      if (!contains(result.tools, grant)) result.tools.push_back(grant);
    }
    std::erase_if(result.tools,
                  [&](const std::string& tool) { return contains(spells.denials, tool); });
  }
  return result;
}

}  // namespace tarnwick_mcp
