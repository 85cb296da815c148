/*
 * Appends one row per pull attempt to the chassis's replica.qrm table. The ten-column schema is
 * built once and shared by every call. log_attempt fills the cells by column name, adding by_cell
 * and the wall-clock time in microseconds. It either creates the table with that row in the
 * creating commit, or opens a writer that waits up to kWriterWait for other writers, then appends
 * and commits. Store failures are reported, never returned, so logging never fails a pull.
 */
#include "tarnwick-mcp/replication/replica_log.h"

#include <chrono>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/diagnostics.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kReplicaLog = "replica.qrm";
// Pulls of other processes (a `pull` beside the start-up pull) hold the log for one row.
constexpr std::chrono::milliseconds kWriterWait{2000};

std::vector<qrm::FieldSpec> make_fields() {
  using chassis::text_field;
  // since and note are the only columns given null cells (through optional_text), and they are the
  // ones passed true.
  return {text_field("table"),           text_field("source"),     text_field("since", true),
          text_field("their_root"),      text_field("our_root"),   chassis::u64_field("rows_added"),
          text_field("status"),          text_field("note", true), text_field("by_cell"),
          chassis::timestamp_field("at")};
}

qrm::Value optional_text(const std::optional<std::string>& text) {
  return text ? qrm::Value::variable(*text) : qrm::Value::null();
}

}  // namespace

std::span<const qrm::FieldSpec> replica_log_fields() {
  // The function-local static is built on first use, and C++ guarantees that initialisation
  // happens once even across threads.
  static const std::vector<qrm::FieldSpec> kFields = make_fields();
  return kFields;
}

void log_attempt(const ReplicaAttempt& attempt) {
  const std::string path = chassis::table_path(kReplicaLog);
  const std::string by_cell = "tarnwick-mcp:" + chassis::chassis_name();
  const std::int64_t at = platform::wall_clock_us();
  const chassis::NamedCell cells[] = {
      {"table", qrm::Value::variable(attempt.table)},
      {"source", qrm::Value::variable(attempt.source)},
      {"since", optional_text(attempt.since)},
      {"their_root", qrm::Value::variable(attempt.their_root)},
      {"our_root", qrm::Value::variable(attempt.our_root)},
      {"rows_added", qrm::Value::number64(attempt.rows_added)},
      {"status", qrm::Value::variable(attempt.status)},
      {"note", optional_text(attempt.note)},
      {"by_cell", qrm::Value::variable(by_cell)},
      {"at", qrm::Value::signed64(at)},
  };
  auto append = [&](chassis::TableWriter& writer) -> std::expected<void, chassis::StoreError> {
    auto row = chassis::append_by_column(writer, cells);
    if (!row) return std::unexpected(std::move(row.error()));
    return {};
  };
  if (!platform::path_exists(path)) {
    // Created with its first row in one commit; another process that created it meanwhile
    // leaves this row to the append below.
    auto created =
        chassis::create_table_with(path, replica_log_fields(), kReplicaLogCapacity, append);
    if (!created) return report_store_failure(kReplicaLog, created.error());
    // When the table is created, the row was written in the creating commit. Otherwise another
    // process made the table first, and the row goes through the waiting writer below.
    if (*created) return;
  }
  auto writer = chassis::TableWriter::open_waiting(path, kWriterWait);
  // A writer that cannot be opened within kWriterWait turns its error into the failure. commit
  // runs only after the append succeeded.
  std::expected<void, chassis::StoreError> written =
      writer ? append(*writer) : std::unexpected(std::move(writer.error()));
  if (written) written = writer->commit();
  if (!written) report_store_failure(kReplicaLog, written.error());
}

}  // namespace tarnwick_mcp
