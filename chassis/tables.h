// The table store as the application uses it: field specifications of the application's own
// schemas, the one writer of its tables, creation, and superseding a table by one of a new
// layout. Reading and the failures' texts are in table_rows.h, included here.
//
// Exclusion. A TableWriter holds the store's writer lock on its file for as long as it lives:
// a second writer on the same file, in this process or another, fails at once (QRM_E_IO at
// StoreStep::kOpen) rather than wait, unless it is opened with open_waiting, which waits a
// bounded time for the lock. Readers take no lock.
//
// Visibility. Rows appended through a writer are seen by readers only once its commit()
// returns; a writer dropped without committing leaves the table as its last commit.
//
// Crash safety. create_table_with and supersede_table build the new table completely (created,
// filled, committed, durable) under a name of its own beside the path, and only then give it
// the path, by one rename: a crash (kill -9) at any point leaves at the path either what was
// there before (nothing, or the old table) or the complete new table, never an empty or
// half-filled one. A crash can leave the building file behind: supersede_table's
// ("{path}.{what}-next") is cleared by its next attempt; create_table_with's
// ("{path}.seeding-{process}-{n}") stands in nobody's way and is an operator's to remove.
//
// Apart from a TableWriter, which holds its table until dropped, every function opens what it
// needs and closes it before returning, so commits of other processes are seen at the next
// call. Callable from any thread; one TableWriter is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chassis/table_rows.h"
#include "hashing/sha256.h"
#include "qrm-core/schema.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"

namespace chassis {

// Field specifications of the application's schemas.
qrm::FieldSpec text_field(std::string name, bool nullable = false);  // TEXT, hint 1
qrm::FieldSpec fixed_bytes_field(std::string name, std::uint32_t width, bool nullable = false);
qrm::FieldSpec fixed_text_field(std::string name, std::uint32_t width, bool nullable = false);
qrm::FieldSpec i64_field(std::string name, bool nullable = false);
qrm::FieldSpec u64_field(std::string name, bool nullable = false);
qrm::FieldSpec timestamp_field(std::string name, bool nullable = false);  // TIMESTAMP64, scale 6
qrm::FieldSpec bool_field(std::string name, bool nullable = false);

// The single writer of one table. Errors name the table's path and the step; a failed write or
// commit leaves the writer broken (every later call fails) and the file at its last commit.
class TableWriter {
 public:
  [[nodiscard]] static std::expected<TableWriter, StoreError> open(const std::string& path);
  // open, except that a lock held by another writer is tried again after short sleeps (1 ms,
  // then 2 ms) until `wait` has passed; then that failure is returned. Any other failure
  // returns at once; a zero wait makes one attempt, as open does. Sleeps on the calling thread.
  // The pauses stay short because the other writers never queue: each tries once and leaves a
  // busy table alone, so one appending every few milliseconds keeps the table held most of
  // the time, and a waiter that sleeps longer than the gaps between them rarely wakes in one.
  [[nodiscard]] static std::expected<TableWriter, StoreError> open_waiting(
      const std::string& path, std::chrono::milliseconds wait);

  const std::string& path() const { return path_; }
  std::span<const qrm::Field> fields() const { return tallow_.fields(); }
  // The number the next appended row gets: every committed row, dead ones included, plus the
  // rows appended since. Writers are serialised by the lock, so no two appenders share one.
  std::uint64_t next_row() const;

  // One value per field, in the table's schema order; grows the table as needed.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> append(std::span<const qrm::Value> values);
  [[nodiscard]] std::expected<void, StoreError> tombstone(std::uint64_t row);
  // Tombstones the one committed live row whose mero leaf is `address`: its row number.
  // QRM_E_NoSuchAddress / QRM_E_AmbiguousAddress when none or several rows have it.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> delete_by_address(
      const qrm::Digest& address);
  // Makes what was appended and tombstoned durable and visible; with nothing done since the
  // last commit it writes nothing.
  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  friend std::expected<TableWriter, StoreError> build_writer(const std::string&, const std::string&,
                                                             std::span<const qrm::FieldSpec>,
                                                             std::uint64_t);
  TableWriter(std::string path, qrm::Tallow tallow)
      : path_(std::move(path)), tallow_(std::move(tallow)) {}

  std::string path_;
  qrm::Tallow tallow_;
  bool changed_ = false;  // appended or tombstoned since the last commit
};

// A cell placed by its column's name; the value's bytes must outlive the append.
struct NamedCell {
  std::string_view column;
  qrm::Value value;
};

// Appends one row with each cell in the column of its name, as the table itself orders its
// columns: a column no cell names is null, a cell naming no column of the table is left out
// (the first of two cells naming one column counts). So a table with its columns in another
// order, or with further nullable columns, is written correctly.
[[nodiscard]] std::expected<std::uint64_t, StoreError> append_by_column(
    TableWriter& writer, std::span<const NamedCell> cells);

// Opens the table's writer, lets `write` append or tombstone through it (write returns a
// std::expected<T, StoreError>), commits and closes: write's result, or the first failure, when
// nothing write did becomes visible. The one open-write-commit sequence of the application.
template <class Write>
[[nodiscard]] auto write_and_commit(const std::string& path, Write&& write)
    -> std::invoke_result_t<Write&, TableWriter&> {
  auto writer = TableWriter::open(path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto done = write(*writer);
  if (!done) return done;
  if (auto committed = writer->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return done;
}

// write_and_commit of one row: its row number.
[[nodiscard]] std::expected<std::uint64_t, StoreError> append_and_commit(
    const std::string& path, std::span<const qrm::Value> row);
[[nodiscard]] std::expected<std::uint64_t, StoreError> append_and_commit(
    const std::string& path, std::span<const NamedCell> row);

// Creates an empty table when nothing exists at path; a file there, or one another process
// creates meanwhile, serves as well.
[[nodiscard]] std::expected<void, StoreError> create_if_missing(
    const std::string& path, std::span<const qrm::FieldSpec> fields, std::uint64_t row_capacity);
// create_if_missing with a refusal rendered by located_error: "create {file}: {code}".
[[nodiscard]] std::expected<void, std::string> ensure_table(const std::string& path,
                                                            std::span<const qrm::FieldSpec> fields,
                                                            std::uint64_t row_capacity);

// Creates the table at path holding what fill appends, all in its first commit, and publishes
// it only then: true when this table took the path, false when a file already had it (of
// concurrent creators exactly one wins; the others' tables are dropped and theirs stands).
// On failure nothing is at the path that was not there before.
[[nodiscard]] std::expected<bool, StoreError> create_table_with(
    const std::string& path, std::span<const qrm::FieldSpec> fields, std::uint64_t row_capacity,
    const std::function<std::expected<void, StoreError>(TableWriter&)>& fill);

// What the superseding table holds for one live row of the old one, by column name. The
// values may point into the old table's cells (alive throughout) or at storage the transform
// keeps until it is called again.
using RowTransform = std::function<std::vector<NamedCell>(const RowReader& old_row)>;
// Every cell of the old row under its own column's name.
[[nodiscard]] std::vector<NamedCell> same_cells(const RowReader& old_row);

enum class Superseded : std::uint8_t { kReplaced, kAlreadyCurrent };

// Replaces the table at path by one with new_fields holding transform(row) for every live row
// of the old, in order (room for at least row_capacity rows and for every row copied). The old
// file is kept aside as "{path}.pre-{what}-{microseconds}". The old table's writer lock is held
// from the first look to the swap, so two processes never supersede one table twice: a table
// that already has every column of new_fields is left alone (kAlreadyCurrent). A failure at
// any step leaves the old table at path, unchanged.
[[nodiscard]] std::expected<Superseded, StoreError> supersede_table(
    const std::string& path, std::string_view what, std::span<const qrm::FieldSpec> new_fields,
    std::uint64_t row_capacity, const RowTransform& transform = same_cells);

}  // namespace chassis
