#include "tarnwick-mcp/access/ledger.h"

#include <algorithm>
#include <array>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/value.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kPeerField = "peer";

std::vector<qrm::FieldSpec> make_ledger_fields() {
  using chassis::fixed_bytes_field;
  using chassis::i64_field;
  using chassis::text_field;
  return {
      text_field("receipt_id"),
      fixed_bytes_field("orient_hash", 32, true),
      text_field("domain"),
      text_field("verb"),
      text_field("args"),
      text_field("organ"),
      fixed_bytes_field("organ_sha256", 32, true),
      text_field("space"),
      text_field("space_source"),
      text_field("warden_verdict"),
      text_field("status"),
      i64_field("exit_code"),
      fixed_bytes_field("result_sha256", 32, true),
      text_field("secrets_used"),
      i64_field("duration_us"),
      chassis::timestamp_field("called_at"),
      text_field(std::string(kPeerField), true),
  };
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a 64-digit hexadecimal hash; nothing for any other text.
std::optional<qrm::Digest> hash_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  qrm::Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool has_field(std::span<const qrm::Field> fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const qrm::Field& f) { return f.name == name; });
}

std::vector<qrm::Value> row_of_cells(std::span<const qrm::Field> target, const qrm::Table& source,
                                     std::uint64_t row) {
  std::vector<qrm::Value> values;
  values.reserve(target.size());
  for (const qrm::Field& f : target) {
    auto position = qrm::field_position(source, f.name);
    if (!position) {
      values.push_back(qrm::Value::null());
      continue;
    }
    auto cell = qrm::read_cell(source, row, *position);
    if (!cell || cell->is_null()) {
      values.push_back(qrm::Value::null());
    } else if (cell->kind == qrm::Cell::Kind::kFixed) {
      values.push_back(qrm::Value::fixed(cell->bytes));
    } else {
      values.push_back(qrm::Value::variable(cell->bytes));
    }
  }
  return values;
}

// Moves a calls.qrm of the sixteen-field layout aside and copies its live rows into a fresh
// table of the current layout. `old_writer` holds the old file's writer lock throughout, so no
// other process appends a row that the copy would miss; the file set aside keeps every row
// either way.
std::expected<qrm::Tallow, std::string> migrate(const std::string& path,
                                                [[maybe_unused]] qrm::Tallow old_writer) {
  auto old_table = qrm::open_table(path);
  if (!old_table) return std::unexpected(chassis::store_error(path, old_table.error()));

  std::string aside = path + ".pre-peer-" + std::to_string(platform::wall_clock_us());
  if (auto renamed = platform::rename_durable(path, aside); !renamed) {
    return std::unexpected("calls.qrm supersede: " + renamed.error().message);
  }
  std::span<const qrm::FieldSpec> fields = ledger_fields();
  auto writer =
      qrm::create_table(path, fields, std::max(kLedgerInitialRows, old_table->record_count() + 1));
  if (!writer) return std::unexpected(chassis::store_error("create calls.qrm", writer.error()));

  std::string failure;
  chassis::for_each_live_row(*old_table, [&](const chassis::RowReader& r) {
    if (!failure.empty()) return;
    std::vector<qrm::Value> values = row_of_cells(writer->fields(), *old_table, r.row());
    if (auto appended = qrm::append_row(*writer, values); !appended) {
      failure = chassis::store_error("calls.qrm supersede", appended.error());
    }
  });
  if (!failure.empty()) return std::unexpected(failure);
  if (auto committed = qrm::commit(*writer); !committed) {
    return std::unexpected(chassis::store_error("calls.qrm supersede", committed.error()));
  }
  return std::move(*writer);
}

std::expected<qrm::Tallow, std::string> open_ledger_writer(const std::string& path) {
  if (!platform::path_exists(path)) {
    auto created = qrm::create_table(path, ledger_fields(), kLedgerInitialRows);
    if (created) return std::move(*created);
    // Another process may have created it between the look and the creation.
    if (!platform::path_exists(path)) {
      return std::unexpected(chassis::store_error("create calls.qrm", created.error()));
    }
  }
  auto writer = qrm::open_writer(path);
  if (!writer) return std::unexpected(chassis::store_error(path, writer.error()));
  if (!has_field(writer->fields(), kPeerField)) return migrate(path, std::move(*writer));
  return std::move(*writer);
}

}  // namespace

std::span<const qrm::FieldSpec> ledger_fields() {
  static const std::vector<qrm::FieldSpec> kFields = make_ledger_fields();
  return kFields;
}

std::expected<std::uint64_t, std::string> bill_call(const PresentedLine& line,
                                                    const BilledCall& call) {
  std::string path = chassis::table_path(kLedgerFile);
  auto writer = open_ledger_writer(path);
  if (!writer) return std::unexpected(writer.error());

  std::int64_t prepared_us = platform::wall_clock_us();
  std::string receipt_id =
      "velmara-" + std::to_string(prepared_us) + "-" + std::to_string(platform::process_id());
  std::optional<qrm::Digest> orient;
  if (line.hash) orient = hash_bytes(*line.hash);
  std::string space = platform::current_directory().value_or(std::string());
  qrm::Digest result_sha256 = qrm::sha256(call.result_text);
  std::int64_t duration_us = std::max<std::int64_t>(0, platform::monotonic_us() - call.started_us);

  struct Cell {
    std::string_view name;
    qrm::Value value;
  };
  const Cell cells[] = {
      {"receipt_id", qrm::Value::variable(receipt_id)},
      {"orient_hash", orient ? qrm::Value::fixed(*orient) : qrm::Value::null()},
      {"domain", qrm::Value::variable("velmara")},
      {"verb", qrm::Value::variable(call.tool)},
      {"args", qrm::Value::variable(wire::first_scalars(call.arguments_json, kLedgerArgsCharacters))},
      {"organ", qrm::Value::variable("tarnwick-mcp")},
      {"organ_sha256", qrm::Value::null()},
      {"space", qrm::Value::variable(space)},
      {"space_source", qrm::Value::variable("cwd")},
      {"warden_verdict", qrm::Value::variable(call.verdict)},
      {"status", qrm::Value::variable(call.ok ? "ok" : "err")},
      {"exit_code", qrm::Value::signed64(call.exit_code)},
      {"result_sha256", qrm::Value::fixed(result_sha256)},
      {"secrets_used", qrm::Value::variable("")},
      {"duration_us", qrm::Value::signed64(duration_us)},
      {"called_at", qrm::Value::signed64(platform::wall_clock_us())},
      {kPeerField, line.peer ? qrm::Value::variable(*line.peer) : qrm::Value::null()},
  };
  // Values go in the order of the file's own schema; a field this build does not know is null.
  std::vector<qrm::Value> values;
  for (const qrm::Field& f : writer->fields()) {
    auto it = std::find_if(std::begin(cells), std::end(cells),
                           [&](const Cell& c) { return c.name == f.name; });
    values.push_back(it == std::end(cells) ? qrm::Value::null() : it->value);
  }
  auto row = qrm::append_row(*writer, values);
  if (!row) return std::unexpected(chassis::store_error(path, row.error()));
  if (auto committed = qrm::commit(*writer); !committed) {
    return std::unexpected(chassis::store_error(path, committed.error()));
  }
  return *row;
}

std::vector<std::int64_t> billed_times(std::string_view hash_hex) {
  std::vector<std::int64_t> times;
  std::optional<qrm::Digest> wanted = hash_bytes(hash_hex);
  if (!wanted) return times;
  auto table = qrm::open_table(chassis::table_path(kLedgerFile));
  if (!table) return times;
  auto orient = qrm::field_position(*table, "orient_hash");
  auto called_at = qrm::field_position(*table, "called_at");
  if (!orient || !called_at) return times;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    auto cell = qrm::read_cell(*table, r.row(), *orient);
    if (!cell || cell->is_null() || !std::ranges::equal(cell->bytes, *wanted)) return;
    if (auto at = r.i64(called_at)) times.push_back(*at);
  });
  return times;
}

std::uint64_t count_billed(std::string_view hash_hex, std::int64_t since) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(billed_times(hash_hex), [&](std::int64_t at) { return at >= since; }));
}

}  // namespace tarnwick_mcp
