#include "tarnwick-mcp/access/ledger.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "chassis/environment.h"
#include "chassis/row_index.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/value.h"
#include "tarnwick-mcp/access/diagnostics.h"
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

// The ledger's texts: "create calls.qrm: {code}", "calls.qrm supersede: {code or OS cause}" for
// a failed migration, "{path}: {code}" for anything else.
std::string ledger_error(const chassis::StoreError& error) {
  if (error.step == chassis::StoreStep::kCopy) {
    return chassis::store_error(std::string(kLedgerFile) + " supersede", error.code);
  }
  return chassis::located_error(error);
}

// The writer of calls.qrm, on a table of the current layout: created first when missing. A
// ledger of the sixteen-field layout is judged by the writer that would append (nothing is
// written through it), let go, moved aside for a copy of the current layout (the old file
// kept as calls.qrm.pre-peer-{t}), and opened again.
std::expected<chassis::TableWriter, chassis::StoreError> open_ledger(
    const std::string& path, std::chrono::milliseconds wait) {
  if (auto made = chassis::create_if_missing(path, ledger_fields(), kLedgerInitialRows); !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (bool migrated = false;; migrated = true) {
    {
      auto writer = chassis::TableWriter::open_waiting(path, wait);
      if (!writer || migrated || has_field(writer->fields(), kPeerField)) return writer;
    }
    auto superseded = chassis::supersede_table(path, "peer", ledger_fields(), kLedgerInitialRows);
    if (!superseded) {
      report_store_failure(std::string(kLedgerFile) + " supersede", superseded.error());
      return std::unexpected(std::move(superseded.error()));
    }
  }
}

}  // namespace

std::span<const qrm::FieldSpec> ledger_fields() {
  static const std::vector<qrm::FieldSpec> kFields = make_ledger_fields();
  return kFields;
}

std::expected<std::uint64_t, std::string> bill_call(const PresentedLine& line,
                                                    const BilledCall& call) {
  auto hold = LedgerHold::take(std::chrono::milliseconds(0));
  if (!hold) return std::unexpected(std::move(hold.error()));
  return hold->bill(line, call);
}

std::expected<LedgerHold, std::string> LedgerHold::take(std::chrono::milliseconds wait) {
  auto writer = open_ledger(chassis::table_path(kLedgerFile), wait);
  if (!writer) return std::unexpected(ledger_error(writer.error()));
  return LedgerHold(std::move(*writer));
}

std::expected<std::uint64_t, std::string> LedgerHold::bill(const PresentedLine& line,
                                                           const BilledCall& call) {
  std::int64_t prepared_us = platform::wall_clock_us();
  std::string receipt_id =
      "velmara-" + std::to_string(prepared_us) + "-" + std::to_string(platform::process_id());
  std::optional<qrm::Digest> orient;
  if (line.hash) orient = hash_bytes(*line.hash);
  std::string space = platform::current_directory().value_or(std::string());
  qrm::Digest result_sha256 = qrm::sha256(call.result_text);
  std::int64_t duration_us = std::max<std::int64_t>(0, platform::monotonic_us() - call.started_us);

  // Placed by the file's own column names; a column this build does not know is null.
  const chassis::NamedCell cells[] = {
      {"receipt_id", qrm::Value::variable(receipt_id)},
      {"orient_hash", orient ? qrm::Value::fixed(*orient) : qrm::Value::null()},
      {"domain", qrm::Value::variable("velmara")},
      {"verb", qrm::Value::variable(call.tool)},
      {"args",
       qrm::Value::variable(wire::first_scalars(call.arguments_json, kLedgerArgsCharacters))},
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
  auto row = chassis::append_by_column(writer_, cells);
  if (row) {
    if (auto committed = writer_.commit(); !committed) row = std::unexpected(committed.error());
  }
  if (!row) return std::unexpected(ledger_error(row.error()));
  return *row;
}

std::vector<std::int64_t> billed_times(std::string_view hash_hex, std::int64_t since,
                                       std::size_t enough) {
  std::vector<std::int64_t> times;
  std::optional<qrm::Digest> wanted = hash_bytes(hash_hex);
  if (!wanted || enough == 0) return times;
  // Mapped, and only the capability's rows of the window read: the ledger grows by a row per
  // call, so a gate that read every row, or every row of the capability, would cost more with
  // every call the chassis ever billed. Both cells are fixed-width, in the record itself, so
  // no heap move can change what they read.
  const std::string path = chassis::table_path(kLedgerFile);
  auto table = chassis::map_table(path);
  if (!table) return times;
  auto orient = qrm::field_position(*table, "orient_hash");
  auto called_at = qrm::field_position(*table, "called_at");
  if (!orient || !called_at) return times;
  const std::string_view key(reinterpret_cast<const char*>(wanted->data()), wanted->size());
  const auto called_at_of = [at = *called_at](const qrm::Table& view, std::uint64_t row) {
    return chassis::RowReader(view, row).i64(at).value_or(std::numeric_limits<std::int64_t>::min());
  };
  const std::vector<std::uint64_t> rows = chassis::rows_keyed_since(
      path, "orient_hash", *table, chassis::column_bytes(*orient), called_at_of, key, since);
  // Newest first, so that a look for the first few stops early.
  for (auto row = rows.rbegin(); row != rows.rend() && times.size() < enough; ++row) {
    auto state = qrm::check_row(*table, *row);
    if (!state || *state != qrm::RowState::kLive) continue;
    const chassis::RowReader r(*table, *row);
    if (!r.holds(orient, *wanted)) continue;
    if (auto at = r.i64(called_at); at && *at >= since) times.push_back(*at);
  }
  return times;
}

std::uint64_t count_billed(std::string_view hash_hex, std::int64_t since) {
  return static_cast<std::uint64_t>(
      billed_times(hash_hex, since, std::numeric_limits<std::size_t>::max()).size());
}

}  // namespace tarnwick_mcp
