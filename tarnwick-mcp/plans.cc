/*
 * Decides which tools a presented line may use by reading plans.qrm, a table of "plan", "map",
 * "line" and "state" rows. On first use it creates and seeds the table, and it migrates an older
 * layout that lacks the per_minute and per_day ceiling columns. effective_plan picks a plan text
 * from the line's own plan, a matching line row, the ORVANE_PLAN environment variable or the kind
 * map, in that order. It turns that text into tools through a built-in plan, a plan row, or the
 * text itself read as a tool list, then applies the socket spells of the line's display form.
 * plan_ceilings and lobby_open read the same rows but never create or migrate the table.
 */
#include "tarnwick-mcp/plans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick-mcp/catalogue.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kPlansTable = "plans.qrm";
constexpr std::uint64_t kPlansRowCapacity = 1024;
// The columns every layout of plans.qrm holds; ensure_plans leaves a table lacking any of them as
// it is rather than migrating it.
constexpr std::array<std::string_view, 5> kBaseFields = {"kind", "name", "tools", "by_cell", "at"};

// The current layout, in the column order append_plan_rows fills its seven values; the two i64
// ceiling columns are filled with null when a row has no ceiling.
std::vector<qrm::FieldSpec> plans_schema() {
  return {chassis::text_field("kind"),        chassis::text_field("name"),
          chassis::text_field("tools"),       chassis::text_field("by_cell"),
          chassis::timestamp_field("at"),     chassis::i64_field("per_minute", true),
          chassis::i64_field("per_day", true)};
}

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

// Appends rows (text cells owned by the rows, so the values stay valid until append returns).
std::expected<void, qrm::Code> append_plan_rows(qrm::Tallow& writer,
                                                const std::vector<PlanRow>& rows) {
  // Every row is appended before one commit; a failed append returns before the commit is reached.
  for (const PlanRow& r : rows) {
    // The values must follow plans_schema's column order; an absent ceiling becomes a null cell.
    std::array<qrm::Value, 7> values = {
        qrm::Value::variable(r.kind),
        qrm::Value::variable(r.name),
        qrm::Value::variable(r.tools),
        qrm::Value::variable(r.by_cell),
        qrm::Value::signed64(r.at),
        r.per_minute ? qrm::Value::signed64(*r.per_minute) : qrm::Value::null(),
        r.per_day ? qrm::Value::signed64(*r.per_day) : qrm::Value::null()};
    auto appended = qrm::append_row(writer, values);
    if (!appended) return std::unexpected(appended.error());
  }
  auto committed = qrm::commit(writer);
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// One "plan" row per plan in this list, then the "map" rows; every row carries the same by_cell
// and timestamp and no ceilings. Guest and cash get no plan row.
std::vector<PlanRow> seed_rows() {
  const std::string by_cell = "tarnwick-mcp:" + chassis::chassis_name();
  const std::int64_t now = platform::wall_clock_us();
  std::vector<PlanRow> rows;
  using velmara::Plan;
  for (Plan plan : {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}) {
    std::string tools;
    // Keeps the candidate order and skips tools the plan lacks; for the user plan, for example,
    // only those of its eight phone tools that are also table-listed end up in the row.
    auto add = [&](std::string_view tool) {
      if (!plan_membership_holds(plan, tool)) return;
      if (!tools.empty()) tools += ' ';
      tools += tool;
    };
    for (std::string_view tool : kTableListedTools) add(tool);
    add("dnx_pull");
    add("table_pull");
    rows.push_back({"plan", std::string(velmara::plan_name(plan)), tools, by_cell, now, {}, {}});
  }
  // The plan each line kind falls into; effective_plan consults these only when the line has no
  // plan, no line row matches it and ORVANE_PLAN is unset or blank.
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

// True when every wanted name is among the fields; an empty list of names gives true.
bool has_fields(std::span<const qrm::Field> fields, std::span<const std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const qrm::Field& f) { return f.name == name; });
  });
}

// Rewrites a plans.qrm of the layout without ceilings into the current one, keeping the old
// file aside. The old file's writer lock is held throughout, so two processes never migrate
// the same file twice; what fails is left as it is.
void migrate_plans(const std::string& path) {
  // If the writer cannot be opened, nothing is migrated this time.
  auto old_writer = qrm::open_writer(path);
  if (!old_writer) return;
  constexpr std::array<std::string_view, 2> kCeilings = {"per_minute", "per_day"};
  if (has_fields(old_writer->fields(), kCeilings)) return;  // another process migrated it

  auto table = qrm::open_table(path);
  if (!table) return;
  std::vector<PlanRow> rows;
  auto kind = qrm::field_position(*table, "kind");
  auto name = qrm::field_position(*table, "name");
  auto tools = qrm::field_position(*table, "tools");
  auto by_cell = qrm::field_position(*table, "by_cell");
  auto at = qrm::field_position(*table, "at");
  // The old layout has no ceilings, so each copied row gets none; a missing cell becomes empty
  // text or a zero time.
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    rows.push_back({r.text(kind).value_or(""),
                    r.text(name).value_or(""),
                    r.text(tools).value_or(""),
                    r.text(by_cell).value_or(""),
                    r.i64(at).value_or(0),
                    {},
                    {}});
  });

  // The aside name carries the current microsecond clock, so copies from different migrations get
  // different names. If the rename fails, the original stays in place. If creating the fresh table
  // then fails, the path holds no table, and the next ensure_plans call creates and seeds one.
  const std::string aside = path + ".pre-limits-" + std::to_string(platform::wall_clock_us());
  if (!platform::rename_durable(path, aside)) return;
  auto fresh = qrm::create_table(path, plans_schema(), kPlansRowCapacity);
  if (!fresh) return;
  (void)append_plan_rows(*fresh, rows);
}

// Creates and seeds plans.qrm when it is missing, migrates it when it lacks the ceilings.
// Every failure is ignored: the plan is computed from whatever can be read afterwards.
void ensure_plans(const std::string& path) {
  // A missing file is created and seeded; if the create fails, nothing more is tried on this call.
  if (!platform::path_exists(path)) {
    auto writer = qrm::create_table(path, plans_schema(), kPlansRowCapacity);
    if (!writer) return;  // another process may have created it first
    (void)append_plan_rows(*writer, seed_rows());
    return;
  }
  auto table = qrm::open_table(path);
  if (!table) return;
  // A table without all base columns is neither migrated nor seeded; read_plan_rows then decides
  // whether it can be used.
  if (!has_fields(table->fields(), kBaseFields)) return;
  constexpr std::array<std::string_view, 2> kCeilings = {"per_minute", "per_day"};
  if (!has_fields(table->fields(), kCeilings)) migrate_plans(path);
}

// Every live row of plans.qrm; nullopt when the table cannot be opened or lacks kind, name or
// tools.
std::optional<std::vector<PlanRow>> read_plan_rows(const std::string& path) {
  // Only kind, name and tools are required. The ceiling positions may be absent, and by_cell and
  // at are never read here.
  auto table = chassis::open_for_reading(path);
  if (!table) return std::nullopt;
  auto kind = qrm::field_position(*table, "kind");
  auto name = qrm::field_position(*table, "name");
  auto tools = qrm::field_position(*table, "tools");
  if (!kind || !name || !tools) return std::nullopt;
  auto per_minute = qrm::field_position(*table, "per_minute");
  auto per_day = qrm::field_position(*table, "per_day");
  std::vector<PlanRow> rows;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    PlanRow row;
    row.kind = r.text(kind).value_or("");
    row.name = r.text(name).value_or("");
    row.tools = r.text(tools).value_or("");
    row.per_minute = r.i64(per_minute);
    row.per_day = r.i64(per_day);
    rows.push_back(std::move(row));
  });
  return rows;
}

// The text split at runs of Unicode white space; "*" (after trimming) is the table-listed
// tools.
std::vector<std::string> split_tools(std::string_view text) {
  // A text that is exactly "*" after trimming stands for all table-listed tools. Otherwise
  // "phone_dir  phone_whois" gives two tools, and an empty or blank text gives none.
  std::string_view trimmed = wire::trim(text);
  if (trimmed == "*") return {kTableListedTools.begin(), kTableListedTools.end()};
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    auto scalar = wire::decode_utf8(trimmed, pos);
    if (scalar && wire::is_unicode_space(*scalar)) {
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

// The fallback plan, holding only the directory and whois tools; callers return it directly, so no
// socket spells are applied to it.
EffectivePlan public_plan() { return {"public", {"phone_dir", "phone_whois"}}; }

}  // namespace

// Guest holds only pool_ask and cash holds only cash. Fleet holds the table-listed tools and its
// extras, but never phone_enroll or pool_admit even if they are table-listed. Every other plan
// builds on the eight user phone tools.
bool plan_membership_holds(velmara::Plan plan, std::string_view tool) {
  using velmara::Plan;
  static constexpr std::array<std::string_view, 8> kUser = {
      "phone_dir",  "phone_whois",     "phone_text",        "phone_inbox",
      "phone_read", "phone_subscribe", "phone_unsubscribe", "phone_ask"};
  auto in = [&](std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), tool) != list.end();
  };
  switch (plan) {
    case Plan::kGuest:
      return tool == "pool_ask";
    case Plan::kTarnwick:
      return in(kUser) || tool == "phone_call";
    case Plan::kCell:
      return in(kUser) || tool == "desk_job" || tool == "chassis_seats" || tool == "fleet_show";
    case Plan::kFleet: {
      static constexpr std::array<std::string_view, 8> kExtra = {
          "cash",       "rmm_read", "rmm_history", "dnx_pull",
          "table_pull", "door_who", "door_spokes", "door_health"};
      if (tool == "phone_enroll" || tool == "pool_admit") return false;
      return is_table_listed(tool) || in(kExtra);
    }
    case Plan::kClient:
      return in(kUser) || tool == "fleet_show" || tool == "mcp_mounts";
    case Plan::kUser:
      return in(kUser);
    case Plan::kCash:
      return tool == "cash";
  }
  // Reached only for a plan value that none of the cases above names.
  return false;
}

// Candidates are offered in a fixed order and filtered by membership. The door tools, and phone
// tools that are not table-listed, never appear here even when a plan holds them.
std::vector<std::string> builtin_plan_tools(velmara::Plan plan) {
  std::vector<std::string> tools;
  auto add = [&](std::string_view tool) {
    if (plan_membership_holds(plan, tool)) tools.emplace_back(tool);
  };
  add("cash");
  add("rmm_read");
  add("rmm_history");
  for (std::string_view tool : kTableListedTools) add(tool);
  add("dnx_pull");
  add("table_pull");
  return tools;
}

EffectivePlan effective_plan(const PresentedLine& line) {
  const std::string path = chassis::table_path(kPlansTable);
  ensure_plans(path);
  auto rows = read_plan_rows(path);
  // With plans.qrm unreadable, only a plan named on the line counts: a name parse_plan knows gives
  // its built-in tools, and anything else gives the public plan.
  if (!rows) {
    if (line.plan) {
      if (auto named = velmara::parse_plan(*line.plan)) {
        return {std::string(velmara::plan_name(*named)), builtin_plan_tools(*named)};
      }
    }
    return public_plan();
  }

  std::map<std::string, std::string, std::less<>> plan_rows;
  std::map<std::string, std::string, std::less<>> map_rows;
  std::optional<std::string> line_row;
  // A later row of the same kind and name replaces an earlier one. A line row matches the line's
  // name ASCII case-insensitively or its number exactly, and the last matching row wins.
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

  // Precedence runs: the line's own plan, its line row, a non-blank ORVANE_PLAN, then the map row
  // for the line's kind. With none of these, the public plan is returned without socket spells.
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

  // The chosen text is tried as a built-in plan name first, then as a plan row's name; otherwise
  // it is itself the tool list under the name "line". For example, "phone_dir phone_text" matching
  // neither gives plan "line" with those two tools.
  EffectivePlan result;
  if (auto named = velmara::parse_plan(chosen)) {
    result = {chosen, builtin_plan_tools(*named)};
  } else if (auto it = plan_rows.find(chosen); it != plan_rows.end()) {
    result = {chosen, split_tools(it->second)};
  } else {
    result = {"line", split_tools(chosen)};
  }

  // Inbox access brings read access: phone_read is appended when only phone_inbox is listed.
  if (contains(result.tools, "phone_inbox") && !contains(result.tools, "phone_read")) {
    result.tools.emplace_back("phone_read");
  }
  // Outside guest, granted spells are appended when absent, and denied spells then remove the tool
  // even when the plan itself listed it.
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

// Reads the table without ensuring it first. The last matching row wins, and a negative cell
// counts as no ceiling: per_minute -1 with per_day 500 gives only a daily ceiling of 500.
Ceilings plan_ceilings(std::string_view plan) {
  auto rows = read_plan_rows(chassis::table_path(kPlansTable));
  if (!rows) return {};
  const PlanRow* last = nullptr;
  for (const PlanRow& row : *rows) {
    if (row.kind == "plan" && row.name == plan) last = &row;
  }
  if (!last) return {};
  auto usable = [](std::optional<std::int64_t> v) { return v && *v >= 0 ? v : std::nullopt; };
  return {usable(last->per_minute), usable(last->per_day)};
}

// An unreadable table keeps the lobby closed. Otherwise the last "state" row named "lobby"
// decides, and only a tools cell of exactly "open" opens it, so "Open" does not.
bool lobby_open() {
  auto rows = read_plan_rows(chassis::table_path(kPlansTable));
  if (!rows) return false;
  bool open = false;
  for (const PlanRow& row : *rows) {
    if (row.kind == "state" && row.name == "lobby") open = row.tools == "open";
  }
  return open;
}

}  // namespace tarnwick_mcp
