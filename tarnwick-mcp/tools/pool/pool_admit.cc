// pool_admit: one fact into guest-pool.qrm, after the scan has passed it.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/diagnostics.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/pool/pool.h"
#include "tarnwick/directory.h"
#include "velmara-wire/body_builder.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kTool = "pool_admit";
constexpr std::string_view kChassisTable = "chassis.qrm";
constexpr std::size_t kShortId = 16;

std::unexpected<HandlerError> admission_refused(std::string_view detail) {
  return std::unexpected(
      refused(velmara::RefusalClass::kPoolAdmissionRefused, std::string(detail)));
}

// The `name` of every live row of chassis.qrm; none when the table cannot be read or has no
// such column.
std::vector<std::string> chassis_names() {
  std::vector<std::string> names;
  auto table = chassis::read_table(chassis::table_path(kChassisTable));
  if (!table) return names;
  const auto name = qrm::field_position(*table, "name");
  if (!name) return names;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    if (auto text = row.text(name)) names.push_back(std::move(*text));
  });
  return names;
}

// The names of the directory's current lines; none when they cannot be read.
std::vector<std::string> line_names(const tarnwick::Directory& directory) {
  std::vector<std::string> names;
  auto lines = tarnwick::read_lines(directory);
  if (!lines) return names;
  for (tarnwick::Line& line : *lines) names.push_back(std::move(line.name));
  return names;
}

// The row as the table's columns take it, by name.
struct Admission {
  std::string fact_id;
  std::string_view text;
  std::string_view topic;
  std::string admitted_by;
  std::int64_t admitted_at = 0;
  std::string_view source;
};

// Appends the admission through the writer: its row number. A table without all six columns is
// refused (QRM_E_FIELD_RANGE) before anything is appended; their types are the store's to judge.
std::expected<std::uint64_t, chassis::StoreError> append_admission(chassis::TableWriter& writer,
                                                                   const Admission& a) {
  for (const qrm::FieldSpec& wanted : guest_pool_fields()) {
    if (std::ranges::none_of(writer.fields(),
                             [&](const qrm::Field& f) { return f.name == wanted.name; })) {
      return std::unexpected(
          chassis::StoreError{qrm::Code::kFieldRange, chassis::StoreStep::kOpen, writer.path()});
    }
  }
  const std::array<chassis::NamedCell, 6> cells = {{
      {"fact_id", qrm::Value::fixed(a.fact_id)},
      {"text", qrm::Value::variable(a.text)},
      {"topic", qrm::Value::variable(a.topic)},
      {"admitted_by", qrm::Value::variable(a.admitted_by)},
      {"admitted_at", qrm::Value::signed64(a.admitted_at)},
      {"source", qrm::Value::variable(a.source)},
  }};
  return chassis::append_by_column(writer, cells);
}

// Stores the admission: the row's number. The first admission builds the table with its row
// and publishes the two together, so a failure leaves nothing at the path; when another
// process publishes first, the row goes into that table instead.
std::expected<std::uint64_t, chassis::StoreError> store(const std::string& path,
                                                        const Admission& admission) {
  if (!platform::path_exists(path)) {
    std::uint64_t row = 0;
    auto created = chassis::create_table_with(
        path, guest_pool_fields(), kGuestPoolRows,
        [&](chassis::TableWriter& writer) -> std::expected<void, chassis::StoreError> {
          auto appended = append_admission(writer, admission);
          if (!appended) return std::unexpected(std::move(appended.error()));
          row = *appended;
          return {};
        });
    if (!created) return std::unexpected(std::move(created.error()));
    if (*created) return row;
  }
  return chassis::write_and_commit(
      path, [&](chassis::TableWriter& writer) { return append_admission(writer, admission); });
}

}  // namespace

std::vector<qrm::FieldSpec> guest_pool_fields() {
  return {chassis::fixed_text_field("fact_id", 64),
          chassis::text_field("text"),
          chassis::text_field("topic"),
          chassis::text_field("admitted_by"),
          chassis::timestamp_field("admitted_at"),
          chassis::text_field("source")};
}

HandlerResult pool_admit_tool(const ToolCall& call) {
  if (!call.state.directory) {
    return std::unexpected(refused(velmara::RefusalClass::kNotThisRole,
                                   std::string(kTool) + " is served by the authority"));
  }
  const std::string text = text_argument(call.arguments, "text");
  const std::string topic = text_argument(call.arguments, "topic");
  const std::string source = text_argument(call.arguments, "source");
  if (text.empty() || topic.empty() || source.empty()) return admission_refused("missing-field");

  if (auto finding = admission_finding(text, chassis_names(), line_names(*call.state.directory))) {
    return admission_refused(*finding);
  }

  const std::string path = chassis::table_path(kGuestPoolTable);
  const Admission admission{qrm::sha256_hex(text),     text,  topic, display_form(call.line),
                            platform::wall_clock_us(), source};
  auto row = store(path, admission);
  if (!row) {
    report_store_failure(kGuestPoolTable, row.error());
    return admission_refused("pool-store");
  }

  const std::string id16 = admission.fact_id.substr(0, kShortId);
  CardAnswer card;
  card.title = card_title(call.state.livery, "admettre", "ADMETTRE");
  card.heading = card.title + std::string(kSeparator) + id16 + std::string(kSeparator) + "by " +
                 admission.admitted_by;
  card.body = "fact " + id16 + " admitted";
  card.what_changed = std::string(kGuestPoolTable) + " row " + std::to_string(*row);
  card.bcid = id16;
  card.structured =
      velmara::Body().text("fact_id", admission.fact_id).unsigned_number("row", *row).done();
  return card;
}

}  // namespace tarnwick_mcp
