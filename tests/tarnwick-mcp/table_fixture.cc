// Writes qrm rows for the black-box tests, so a test can lay out a chassis root before it
// starts the server.
//
//   table_fixture append FILE FIELDS_JSON ROWS_JSON
//       FIELDS_JSON: [{"name":"kind","type":"text|i64|timestamp|bool|fixed_bytes:N",
//                      "nullable":true}, ...], used only when FILE does not exist yet.
//       ROWS_JSON: an array of objects keyed by field name (qrm::values_from_json).
//       Prints each new row number on its own line.
//   table_fixture enroll FILE NAME KIND [SEAT]
//       Enrols a line in the directory FILE; prints {"name":..,"number":..,"bcid":..}.
//
// Exit status 0 on success, 1 on any failure (the reason on standard error), 2 for usage.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/row_json.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"
#include "wire/json.h"

namespace {

// Returns 1 so that callers can write return fail(...) directly.
int fail(const std::string& message) {
  std::fprintf(stderr, "table_fixture: %s\n", message.c_str());
  return 1;
}

// A missing member or one that is not a string gives "", so a field without a type fails below as
// unknown type ''.
std::string text_member(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* v = wire::json_member(object, key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

std::expected<std::vector<qrm::FieldSpec>, std::string> field_specs(const wire::JsonValue& json) {
  const wire::JsonArray* fields = json.as_array();
  if (!fields) return std::unexpected("fields: expected an array");
  std::vector<qrm::FieldSpec> specs;
  for (const wire::JsonValue& f : *fields) {
    std::string name = text_member(f, "name");
    std::string type = text_member(f, "type");
    const wire::JsonValue* nullable_member = wire::json_member(f, "nullable");
    // A field is nullable only when the member is a JSON true; if it is absent or not a boolean,
    // it is not nullable.
    bool nullable = nullable_member && nullable_member->as_bool().value_or(false);
    if (type == "text") {
      specs.push_back(chassis::text_field(name, nullable));
    } else if (type == "i64") {
      specs.push_back(chassis::i64_field(name, nullable));
    } else if (type == "timestamp") {
      specs.push_back(chassis::timestamp_field(name, nullable));
    } else if (type == "bool") {
      specs.push_back(chassis::bool_field(name, nullable));
    } else if (type.starts_with("fixed_bytes:")) {
      std::uint32_t width = 0;
      // The 12 skips "fixed_bytes:". For example, "fixed_bytes:32" gives 32, while an empty width
      // or "fixed_bytes:8x" is rejected because parsing fails or stops short of the end.
      std::string_view digits = std::string_view(type).substr(12);
      auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), width);
      if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return std::unexpected("field " + name + ": bad width in '" + type + "'");
      }
      specs.push_back(chassis::fixed_bytes_field(name, width, nullable));
    } else {
      return std::unexpected("field " + name + ": unknown type '" + type + "'");
    }
  }
  return specs;
}

int append(const std::string& path, const std::string& fields_text, const std::string& rows_text) {
  auto fields_json = wire::json_parse(fields_text);
  auto rows_json = wire::json_parse(rows_text);
  if (!fields_json || !rows_json) return fail("fields and rows must be JSON");
  const wire::JsonArray* rows = rows_json->as_array();
  if (!rows) return fail("rows: expected an array");

  std::vector<qrm::FieldSpec> specs;
  // The field list is read only when the file is new; an existing table keeps its own schema,
  // though FIELDS_JSON must still be valid JSON.
  if (!platform::path_exists(path)) {
    auto parsed = field_specs(*fields_json);
    if (!parsed) return fail(parsed.error());
    specs = std::move(*parsed);
  }
  // For a file that does not exist yet, an empty field array leaves specs empty and sends the call
  // to open_writer on a missing path.
  auto writer = specs.empty() ? qrm::open_writer(path) : qrm::create_table(path, specs, 64);
  if (!writer) return fail(chassis::store_error(path, writer.error()));
  std::string out;
  for (const wire::JsonValue& row : *rows) {
    // Rows are checked against the writer's own fields, so for an existing file its stored schema
    // is the one that applies.
    auto values = qrm::values_from_json(writer->fields(), row);
    if (!values) return fail(values.error());
    auto appended = qrm::append_row(*writer, values->values());
    if (!appended) return fail(chassis::store_error(path, appended.error()));
    out += std::to_string(*appended) + "\n";
  }
  if (auto committed = qrm::commit(*writer); !committed) {
    return fail(chassis::store_error(path, committed.error()));
  }
  // The row numbers are printed only after the commit succeeds, so standard output never lists the
  // rows of a failed run.
  std::fputs(out.c_str(), stdout);
  return 0;
}

int enroll(const std::string& path, const std::string& name, const std::string& kind,
           std::optional<std::string> seat) {
  auto directory = tarnwick::open_directory(path);
  if (!directory) return fail(directory.error());
  std::optional<std::string_view> seat_view;
  // The view points into seat, which lives until this function returns.
  if (seat) seat_view = *seat;
  auto enrolment =
      tarnwick::enroll_line(*directory, name, kind, seat_view, platform::wall_clock_us());
  if (!enrolment) return fail(enrolment.error());
  wire::JsonValue out = wire::JsonValue::object();
  out.add("name", enrolment->line.name)
      .add("number", enrolment->line.number)
      .add("bcid", tarnwick::bcid_hex(enrolment->line.bcid));
  std::puts(wire::json_write(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Argument counts must match exactly; anything else falls through to the usage message and
  // status 2.
  if (args.size() == 4 && args[0] == "append") return append(args[1], args[2], args[3]);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "enroll") {
    return enroll(args[1], args[2], args[3],
                  args.size() == 5 ? std::optional<std::string>(args[4]) : std::nullopt);
  }
  std::fputs(
      "usage: table_fixture append FILE FIELDS_JSON ROWS_JSON | enroll FILE NAME KIND [SEAT]\n",
      stderr);
  return 2;
}
