// The append command: rows from standard input, checked line by line, then appended and
// committed together.
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/standard_streams.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/record.h"
#include "qrm-core/row_json.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "qrm-tool/qrm_tool.h"
#include "wire/json.h"
#include "wire/text.h"

namespace qrm_tool {
namespace {

// The fields of the table, and their positions by name.
struct Target {
  std::vector<qrm::Field> fields;
  std::unordered_map<std::string, std::size_t> positions;
};

// Mapped, so that only the head is read however large the table, and closed again before the
// input is read.
std::expected<Target, qrm::Code> target_of(const std::string& path) {
  auto table = qrm::open_mapped(path);
  if (!table) return std::unexpected(table.error());
  const auto fields = table->fields();
  Target target{std::vector<qrm::Field>(fields.begin(), fields.end()), {}};
  for (std::size_t i = 0; i < fields.size(); ++i) target.positions.emplace(fields[i].name, i);
  return target;
}

// One line as values for append_row, or a message naming the field at fault. Stricter than
// values_from_json alone, so that whatever passes here is a row the writer takes and a reader
// reads back: members must be fields and appear once, null only in nullable fields, fixed
// cells within their type's law. BYTES values are taken in the 0x-hex form rows prints them
// in (a JSON string cannot carry arbitrary bytes); TEXT values are taken as their text.
std::expected<qrm::JsonRow, std::string> row_of_line(const Target& target, std::string_view line) {
  auto parsed = wire::json_parse(line);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  wire::JsonObject* members = parsed->as_object();
  if (members == nullptr) return std::unexpected("not a JSON object");
  std::vector<bool> seen(target.fields.size(), false);
  for (auto& [key, value] : *members) {
    const auto at = target.positions.find(key);
    if (at == target.positions.end()) {
      return std::unexpected(wire::quote_json_text(key) + ": not a field of the table");
    }
    if (seen[at->second]) return std::unexpected(key + ": given twice");
    seen[at->second] = true;
    const std::string* text = value.as_string();
    if (target.fields[at->second].type_tag != qrm::tag::kBytes || text == nullptr) continue;
    auto bytes = qrm::bytes_of_hex_form(*text);
    if (!bytes) return std::unexpected(key + ": expected 0x-hex for a BYTES field");
    value = wire::JsonValue(std::string(bytes->begin(), bytes->end()));
  }
  auto row = qrm::values_from_json(target.fields, *parsed);
  if (!row) return std::unexpected(row.error());
  for (std::size_t i = 0; i < target.fields.size(); ++i) {
    const qrm::Field& field = target.fields[i];
    const qrm::Value& value = row->values()[i];
    if (value.is_null()) {
      if (!field.nullable()) {
        return std::unexpected(field.name + ": null, but the field is not nullable");
      }
    } else if (value.kind() == qrm::Value::Kind::kFixed && !qrm::check_law(field, value.bytes())) {
      std::string what = std::string(qrm::type_name(field.type_tag));
      if (field.type_tag == qrm::tag::kTime64) what += " of scale " + std::to_string(field.scale);
      return std::unexpected(field.name + ": out of range for " + what);
    }
  }
  return row;
}

bool blank(std::string_view line) { return wire::trim_ascii(line).empty(); }

// The lines of standard input that hold rows, back to back in `text`, with their line numbers
// (from 1) for messages.
struct Input {
  std::string text;
  struct Line {
    std::uint64_t number;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Line> lines;

  std::string_view line(const Line& l) const { return std::string_view(text).substr(l.at, l.size); }
};

// Reads standard input to its end, checking each line as it completes; the first bad line, an
// over-long line or too much input ends the read with a message.
std::expected<Input, std::string> read_rows(const Target& target) {
  Input input;
  std::uint64_t total = 0;
  std::uint64_t number = 1;
  std::size_t start = 0;  // of the line being read, in input.text
  auto finish_line = [&]() -> std::expected<void, std::string> {
    const std::string_view line = std::string_view(input.text).substr(start);
    if (blank(line)) {
      input.text.resize(start);
    } else {
      auto row = row_of_line(target, line);
      if (!row) return std::unexpected("line " + std::to_string(number) + ": " + row.error());
      input.lines.push_back({number, start, line.size()});
      start = input.text.size();
    }
    ++number;
    return {};
  };
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = platform::read_standard_input(buffer);
    if (!n) return std::unexpected("standard input: " + n.error().message);
    if (*n == 0) break;
    total += *n;
    if (total > kMaxInputBytes) {
      return std::unexpected("standard input passes " + std::to_string(kMaxInputBytes >> 30) +
                             " GiB; append the rows in parts");
    }
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      input.text.append(chunk.substr(0, newline));
      if (input.text.size() - start > kMaxLineBytes) {
        return std::unexpected("line " + std::to_string(number) + ": longer than " +
                               std::to_string(kMaxLineBytes >> 20) + " MiB");
      }
      if (newline == std::string_view::npos) break;
      if (auto done = finish_line(); !done) return std::unexpected(done.error());
      chunk.remove_prefix(newline + 1);
    }
  }
  if (input.text.size() > start) {
    if (auto done = finish_line(); !done) return std::unexpected(done.error());
  }
  return input;
}

}  // namespace

int append(const std::string& path) {
  qrm::clear_io_cause();
  auto target = target_of(path);
  if (!target) return refuse(path, target.error());
  auto input = read_rows(*target);
  if (!input) return fail(path + ": " + input.error() + "; nothing appended");
  if (input->lines.empty()) {
    std::printf("appended 0 rows\n");
    return kOk;
  }

  qrm::clear_io_cause();
  auto writer = qrm::open_writer(path);
  if (!writer) return refuse(path, writer.error());
  // A migration may have put another table under the name while the input was read.
  if (qrm::schema_hash(writer->fields()) != qrm::schema_hash(target->fields)) {
    return fail(path + ": the table's schema changed while the rows were read; nothing appended");
  }
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  for (const Input::Line& line : input->lines) {
    auto row = row_of_line(*target, input->line(line));
    if (!row) {  // the same check passed while reading
      return fail(path + ": line " + std::to_string(line.number) + ": " + row.error());
    }
    auto appended = qrm::append_row(*writer, row->values());
    if (!appended) return refuse(path + ": line " + std::to_string(line.number), appended.error());
    if (!first) first = *appended;
    last = *appended;
  }
  if (auto committed = qrm::commit(*writer); !committed) return refuse(path, committed.error());
  using ull = unsigned long long;
  if (input->lines.size() == 1) {
    std::printf("appended 1 row (row %llu)\n", ull{last});
  } else {
    std::printf("appended %zu rows (rows %llu-%llu)\n", input->lines.size(), ull{*first},
                ull{last});
  }
  return kOk;
}

}  // namespace qrm_tool
