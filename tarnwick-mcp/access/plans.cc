/*
 * Keeps plans.qrm in the chassis root. ensure_plans creates it from the caller's seed rows in one
 * commit, or, when the file exists, hands it to migrate_plans, which supersedes a table that has
 * all five base fields but lacks either ceiling field. read_plan_rows is the one reader and opens
 * the table afresh on every call. plan_ceilings and lobby_open scan its rows and keep the last
 * match, so a later row overrides an earlier one. A failed create or migration is written to
 * standard error and otherwise dropped; readers then fall back to nullopt, empty ceilings or a
 * closed lobby.
 */
#include "tarnwick-mcp/access/plans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/file.h"
#include "qrm-core/value.h"
#include "tarnwick-mcp/access/diagnostics.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kPlansTable = "plans.qrm";
constexpr std::uint64_t kPlansRowCapacity = 1024;
// kBaseFields must all be present before a table is migrated; kCeilings marks it as already
// migrated only when both fields are present.
constexpr std::array<std::string_view, 5> kBaseFields = {"kind", "name", "tools", "by_cell", "at"};
constexpr std::array<std::string_view, 2> kCeilings = {"per_minute", "per_day"};

std::vector<qrm::FieldSpec> plans_schema() {
  return {chassis::text_field("kind"),        chassis::text_field("name"),
          chassis::text_field("tools"),       chassis::text_field("by_cell"),
          chassis::timestamp_field("at"),     chassis::i64_field("per_minute", true),
          chassis::i64_field("per_day", true)};
}

// Appends rows (text cells owned by the rows, so the values stay valid until append returns).
std::expected<void, chassis::StoreError> append_plan_rows(chassis::TableWriter& writer,
                                                          const std::vector<PlanRow>& rows) {
  for (const PlanRow& r : rows) {
    const std::array<qrm::Value, 7> values = {
        qrm::Value::variable(r.kind),
        qrm::Value::variable(r.name),
        qrm::Value::variable(r.tools),
        qrm::Value::variable(r.by_cell),
        qrm::Value::signed64(r.at),
        r.per_minute ? qrm::Value::signed64(*r.per_minute) : qrm::Value::null(),
        r.per_day ? qrm::Value::signed64(*r.per_day) : qrm::Value::null()};
    // Returns the first failure and skips the remaining rows.
    if (auto appended = writer.append(values); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return {};
}

bool has_fields(std::span<const qrm::Field> fields, std::span<const std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const qrm::Field& f) { return f.name == name; });
  });
}

}  // namespace

void ensure_plans(const std::function<std::vector<PlanRow>()>& seed) {
  const std::string path = chassis::table_path(kPlansTable);
  // Only existence is checked, so a file that stands at the path but cannot be read is never
  // reseeded; migrate_plans then gives up on it.
  if (!platform::path_exists(path)) {
    // Created with its rows in one commit: concurrent first starts agree on one table, and a
    // start killed half-way leaves none, which the next start seeds.
    auto created = chassis::create_table_with(
        path, plans_schema(), kPlansRowCapacity,
        [&](chassis::TableWriter& writer) { return append_plan_rows(writer, seed()); });
    // seed() is called only inside the create callback, so an existing table never invokes it. A
    // freshly created table already has the current schema, so no migration follows.
    if (!created) report_store_failure(kPlansTable, created.error());
    return;
  }
  migrate_plans();
}

bool plans_present() { return platform::path_exists(chassis::table_path(kPlansTable)); }

void migrate_plans() {
  const std::string path = chassis::table_path(kPlansTable);
  // Only the schema is looked at, on every call: the snapshot is the one read_plan_rows reads.
  auto table = chassis::read_table(path);
  if (!table) return;  // the plan falls back to the built-in ones
  // For example, a table with kind, name, tools, by_cell, at and only per_minute still migrates,
  // because both ceilings are required to skip it; a table lacking by_cell is left alone.
  if (!has_fields(table->fields(), kBaseFields) || has_fields(table->fields(), kCeilings)) return;
  auto migrated = chassis::supersede_table(path, "limits", plans_schema(), kPlansRowCapacity);
  if (!migrated) report_store_failure(kPlansTable, migrated.error());
}

std::optional<std::vector<PlanRow>> read_plan_rows() {
  const std::string path = chassis::table_path(kPlansTable);
  auto table = chassis::open_for_reading(path);
  if (!table) return std::nullopt;
  auto kind = qrm::field_position(*table, "kind");
  auto name = qrm::field_position(*table, "name");
  auto tools = qrm::field_position(*table, "tools");
  // The ceiling columns are not required, so a table not yet migrated still yields its rows.
  if (!kind || !name || !tools) return std::nullopt;
  auto per_minute = qrm::field_position(*table, "per_minute");
  auto per_day = qrm::field_position(*table, "per_day");
  std::vector<PlanRow> rows;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    PlanRow row;
    // A null text cell reads as an empty string rather than dropping the row.
    row.kind = r.text(kind).value_or("");
    row.name = r.text(name).value_or("");
    row.tools = r.text(tools).value_or("");
    row.per_minute = r.i64(per_minute);
    row.per_day = r.i64(per_day);
    rows.push_back(std::move(row));
  });
  return rows;
}

Ceilings plan_ceilings(std::string_view plan) {
  auto rows = read_plan_rows();
  if (!rows) return {};
  const PlanRow* last = nullptr;
  for (const PlanRow& row : *rows) {
    // The scan runs to the end, so the last matching row wins: rows (plan, client, per_day 100)
    // then (plan, client, per_day 50) give 50.
    if (row.kind == "plan" && row.name == plan) last = &row;
  }
  if (!last) return {};
  // A negative ceiling counts as none: per_minute -1 with per_day 500 gives {nullopt, 500}.
  auto usable = [](std::optional<std::int64_t> v) { return v && *v >= 0 ? v : std::nullopt; };
  return {usable(last->per_minute), usable(last->per_day)};
}

bool lobby_open() {
  auto rows = read_plan_rows();
  if (!rows) return false;
  bool open = false;
  for (const PlanRow& row : *rows) {
    // Each matching row overwrites the result, so the last state row decides. Any tools text other
    // than exactly "open" closes the lobby, and with no such row it stays closed.
    if (row.kind == "state" && row.name == "lobby") open = row.tools == "open";
  }
  return open;
}

}  // namespace tarnwick_mcp
