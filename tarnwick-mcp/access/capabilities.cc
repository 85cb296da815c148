/*
 * Keeps caps.qrm, an append-only table of capability rows, and answers token checks from it.
 * Before each append, ensure_caps creates the table, or supersedes one whose fields lack the names
 * kLater lists. append_capability_row then fills in by_cell and at and writes the fourteen values
 * in caps_schema order. Reads go through rows_of, which finds fields by name, so a table of
 * another layout still reads, with absent fields as null. validate_capability hashes the trimmed
 * token and lets the last row with that hash decide. The presented line and the validation result
 * fill an unset per_minute or per_day from the plan's ceilings.
 */
#include "tarnwick-mcp/access/capabilities.h"

#include <algorithm>
#include <array>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/value.h"
#include "tarnwick-mcp/access/diagnostics.h"
#include "tarnwick-mcp/access/plans.h"
#include "tarnwick/directory.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The same capacity serves both the first creation and a supersede.
constexpr std::uint64_t kCapsRowCapacity = 1024;

// The order here must match the values array in append_capability. The six fields given true are
// the ones append writes as null when their value is unset.
std::vector<qrm::FieldSpec> caps_schema() {
  using chassis::bool_field;
  using chassis::i64_field;
  using chassis::text_field;
  using chassis::timestamp_field;
  return {
      text_field("kind"),           text_field("label"),           text_field("line"),
      text_field("plan"),           text_field("token_sha256"),    timestamp_field("expires_at"),
      text_field("by_cell"),        timestamp_field("at"),         text_field("scope", true),
      text_field("for_bcid", true), text_field("minted_by", true), i64_field("per_minute", true),
      i64_field("per_day", true),   bool_field("single_use", true)};
}

std::string caps_path() { return chassis::table_path(kCapsTable); }

// Every live row of an open caps table, its fields looked up by name (missing ones read as
// null).
std::vector<CapabilityRow> rows_of(const qrm::Table& table) {
  // Each position is looked up once per open table, not once per row.
  auto at = [&](std::string_view name) { return qrm::field_position(table, name); };
  const auto kind = at("kind"), label = at("label"), line = at("line"), plan = at("plan"),
             hash = at("token_sha256"), expires = at("expires_at"), by_cell = at("by_cell"),
             written = at("at"), scope = at("scope"), for_bcid = at("for_bcid"),
             minted_by = at("minted_by"), per_minute = at("per_minute"), per_day = at("per_day"),
             single_use = at("single_use");
  std::vector<CapabilityRow> rows;
  chassis::for_each_live_row(table, [&](const chassis::RowReader& r) {
    CapabilityRow row;
    row.row = r.row();
    // Required fields fall back to "" or 0 when null. The optional ones stay nullopt, so plan
    // ceilings can fill them in later.
    row.kind = r.text(kind).value_or("");
    row.label = r.text(label).value_or("");
    row.line = r.text(line).value_or("");
    row.plan = r.text(plan).value_or("");
    row.token_sha256 = r.text(hash).value_or("");
    row.expires_at = r.i64(expires).value_or(0);
    row.by_cell = r.text(by_cell).value_or("");
    row.at = r.i64(written).value_or(0);
    row.scope = r.text(scope);
    row.for_bcid = r.text(for_bcid);
    row.minted_by = r.text(minted_by);
    row.per_minute = r.i64(per_minute);
    row.per_day = r.i64(per_day);
    row.single_use = r.boolean(single_use);
    rows.push_back(std::move(row));
  });
  return rows;
}

qrm::Value text_or_null(const std::optional<std::string>& text) {
  return text ? qrm::Value::variable(*text) : qrm::Value::null();
}
qrm::Value i64_or_null(std::optional<std::int64_t> n) {
  return n ? qrm::Value::signed64(*n) : qrm::Value::null();
}

// Appends the row in the order of caps_schema and commits.
std::expected<std::uint64_t, chassis::StoreError> append_capability(const std::string& path,
                                                                    const CapabilityRow& r) {
  // The positions must follow caps_schema exactly. Adding a field means changing both, and
  // has_current_layout too if the new field should trigger a supersede.
  const std::array<qrm::Value, 14> values = {
      qrm::Value::variable(r.kind),
      qrm::Value::variable(r.label),
      qrm::Value::variable(r.line),
      qrm::Value::variable(r.plan),
      qrm::Value::variable(r.token_sha256),
      qrm::Value::signed64(r.expires_at),
      qrm::Value::variable(r.by_cell),
      qrm::Value::signed64(r.at),
      text_or_null(r.scope),
      text_or_null(r.for_bcid),
      text_or_null(r.minted_by),
      i64_or_null(r.per_minute),
      i64_or_null(r.per_day),
      r.single_use ? qrm::Value::boolean(*r.single_use) : qrm::Value::null()};
  return chassis::append_and_commit(path, values);
}

// True only when all four names are present. A file with scope but without per_day, for example,
// is superseded. The check compares names only, not types or order.
bool has_current_layout(std::span<const qrm::Field> fields) {
  constexpr std::array<std::string_view, 4> kLater = {"scope", "per_minute", "per_day",
                                                      "single_use"};
  return std::all_of(kLater.begin(), kLater.end(), [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const qrm::Field& f) { return f.name == name; });
  });
}

// Creates caps.qrm, or moves one of an earlier layout aside for a copy of the current layout
// (the old file kept as caps.qrm.pre-limits-{t}).
std::expected<void, chassis::StoreError> ensure_caps(const std::string& path) {
  // Runs on every append: the table is created when missing, then read once more so its fields can
  // be checked.
  if (auto made = chassis::create_if_missing(path, caps_schema(), kCapsRowCapacity); !made) {
    return made;
  }
  auto table = chassis::read_table(path);
  if (!table) return std::unexpected(std::move(table.error()));
  if (has_current_layout(table->fields())) return {};
  auto migrated = chassis::supersede_table(path, "limits", caps_schema(), kCapsRowCapacity);
  if (!migrated) {
    report_store_failure(std::string(kCapsTable) + " supersede", migrated.error());
    return std::unexpected(std::move(migrated.error()));
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> append_capability_row(const CapabilityValues& values) {
  const std::string path = caps_path();
  if (auto ensured = ensure_caps(path); !ensured) {
    return std::unexpected(chassis::located_error(ensured.error()));
  }

  // A negative limit is stored as null. For example, per_minute -1 is written as null, and readers
  // then take the plan's ceiling.
  auto not_negative = [](std::optional<std::int64_t> n) { return n && *n >= 0 ? n : std::nullopt; };
  CapabilityRow row;
  row.kind = values.kind;
  row.label = values.label;
  row.line = values.line;
  row.plan = values.plan;
  row.token_sha256 = values.token_sha256;
  row.expires_at = values.expires_at;
  // by_cell records the line and this chassis as "{line}:{chassis name}".
  row.by_cell = values.line + ":" + chassis::chassis_name();
  row.at = platform::wall_clock_us();
  row.scope = values.scope;
  row.for_bcid = values.for_bcid;
  row.minted_by = values.minted_by;
  row.per_minute = not_negative(values.per_minute);
  row.per_day = not_negative(values.per_day);
  row.single_use = values.single_use;

  auto appended = append_capability(path, row);
  if (!appended) return std::unexpected(chassis::located_error(appended.error()));
  return *appended;
}

std::vector<CapabilityRow> read_capabilities() {
  auto table = chassis::open_for_reading(caps_path());
  // Any open failure, including a caps.qrm that does not exist yet, yields no rows, so validation
  // answers "no such capability".
  if (!table) return {};
  return rows_of(*table);
}

std::expected<CapabilityRow, std::string> validate_capability(std::string_view token) {
  // Surrounding whitespace is trimmed before hashing, so a token with stray spaces matches the
  // same row. The search runs backward, so the newest row for the hash decides: "cap" then
  // "revoked" reads as revoked, and a later "cap" makes it valid again.
  const std::string digest = qrm::sha256_hex(wire::trim(token));
  std::vector<CapabilityRow> rows = read_capabilities();
  auto last = std::find_if(rows.rbegin(), rows.rend(),
                           [&](const CapabilityRow& r) { return r.token_sha256 == digest; });
  if (last == rows.rend()) return std::unexpected("no such capability");
  if (last->kind != "cap") return std::unexpected("capability '" + last->label + "' is revoked");
  // An expires_at of 0 never expires. Because the comparison is strict, a token is still accepted
  // at exactly its expires_at instant.
  if (last->expires_at != 0 && last->expires_at < platform::wall_clock_us()) {
    return std::unexpected("capability '" + last->label + "' expired");
  }
  return std::move(*last);
}

std::expected<PresentedLine, std::string> capability_presented_line(std::string_view token) {
  auto row = validate_capability(token);
  if (!row) return std::unexpected(row.error());

  PresentedLine presented;
  // Looked up without open_directory, which would create a missing directory as a side effect.
  const std::string directory = tarnwick::directory_path();
  // When the directory is absent or the line does not resolve, presented.line keeps its default,
  // while declared still carries the row's line.
  if (platform::path_exists(directory)) {
    auto found = tarnwick::resolve_line(tarnwick::Directory{directory}, row->line);
    if (found && *found) presented.line = std::move(**found);
  }
  presented.declared = row->line;
  presented.via = "cap:" + row->label;
  presented.plan = row->plan;
  presented.hash = row->token_sha256;
  presented.single_use = row->single_use.value_or(false);
  Ceilings ceilings;
  // The plan is consulted only when at least one limit is unset, and each limit is chosen on its
  // own. With per_minute 5 stored and per_day null, per_minute stays 5 and per_day comes from the
  // plan.
  if (!row->per_minute || !row->per_day) ceilings = plan_ceilings(row->plan);
  presented.per_minute = row->per_minute ? row->per_minute : ceilings.per_minute;
  presented.per_day = row->per_day ? row->per_day : ceilings.per_day;
  return presented;
}

wire::JsonValue validation_result(const CapabilityRow& row) {
  Ceilings ceilings;
  if (!row.per_minute || !row.per_day) ceilings = plan_ceilings(row.plan);
  // The JSON value is null when neither the row nor the plan gives a limit.
  auto number_or_null = [](std::optional<std::int64_t> n) {
    return n ? wire::JsonValue(*n) : wire::JsonValue();
  };
  wire::JsonValue result = wire::JsonValue::object();
  result.add("ok", true)
      .add("line", row.line)
      .add("plan", row.plan)
      .add("chassis", chassis::chassis_name())
      .add("hash", row.token_sha256)
      .add("per_minute", number_or_null(row.per_minute ? row.per_minute : ceilings.per_minute))
      .add("per_day", number_or_null(row.per_day ? row.per_day : ceilings.per_day))
      .add("single_use", row.single_use.value_or(false));
  return result;
}

}  // namespace tarnwick_mcp
