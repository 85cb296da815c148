// Reading the application's tables, and the store's failures as the application reports them.
//
// Reading. read_table takes a snapshot (qrm::open_table): later commits, by this process or
// another, are seen at the next read. Cells are read in place by schema position, so a scan
// allocates only for the text it returns. A null cell, a position that is absent (a column the
// table lacks) or past the last field, and a cell the store refuses all read as nullopt.
//
// Failures. Every failing store call of the layer (this header and tables.h) comes back as a
// StoreError: the store's code, the step that failed, the table's path and, for QRM_E_IO, the
// operating system's cause when one was behind it. The caller renders it the way its own
// callers expect, with one function per rendering: the bare code (store_failure, "QRM_E_IO",
// what the phone shows), a prefix and the code (store_error, "{path}: QRM_E_IO"), the texts of
// the server's tables (located_error), and the diagnostic line with the cause beside the code
// (diagnostic). The texts are part of the interface.
//
// Nothing is cached between calls; callable from any thread (one Table may be read by several
// threads at once, as qrm-core allows).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "qrm-core/codes.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"

namespace chassis {

// The step of a store operation that failed.
enum class StoreStep : std::uint8_t {
  kOpen,    // opening the table, for reading or as its writer
  kCreate,  // creating it (or clearing the way for a new table)
  kWrite,   // appending, tombstoning or committing
  kCopy,    // copying the rows of a table being superseded
  kSwap,    // setting the old table aside and putting the new one at its path
};

struct StoreError {
  qrm::Code code = qrm::Code::kIo;
  StoreStep step = StoreStep::kOpen;
  std::string path;                        // the table's path (never a building name)
  std::optional<platform::OsError> cause;  // the OS failure behind a QRM_E_IO, when known
};

// The store's error name alone: "QRM_E_IO".
[[nodiscard]] std::string store_failure(const StoreError& error);
// "{prefix}: {error name}".
[[nodiscard]] std::string store_error(std::string_view prefix, qrm::Code code);
// The texts of the server's tables: "create {file}: {code}" for a failed creation, "{file}
// supersede: {OS cause}" for a failed swap, "{path}: {code}" for anything else.
[[nodiscard]] std::string located_error(const StoreError& error);
// "{prefix}: {code} ({OS cause})", or without the parenthesis when no cause is known: the line
// an operator reads on standard error. Never holds row contents.
[[nodiscard]] std::string diagnostic(std::string_view prefix, const StoreError& error);

// The file name part of a path ("plans.qrm" for "/root/plans.qrm").
[[nodiscard]] std::string file_name_of(const std::string& path);

// The table at path as committed now. Snapshots of small tables are kept between reads and
// given out again while the file's head proves them current (tables.cc says how).
[[nodiscard]] std::expected<qrm::Table, StoreError> read_table(const std::string& path);
// Drops the kept snapshots (for tests).
void forget_kept_snapshots();
// The table mapped read-only (qrm::open_mapped): nothing is copied, so a scan of a few columns
// costs little however large the table; a writer's tombstones show at once (qrm-core/table.h
// says what else).
[[nodiscard]] std::expected<qrm::Table, StoreError> map_table(const std::string& path);
// read_table with a refusal rendered by located_error ("{path}: {code}").
[[nodiscard]] std::expected<qrm::Table, std::string> open_for_reading(const std::string& path);

// The cells of one committed row, read in place by schema position. Text decodes as UTF-8
// with invalid sequences replaced; numbers are 8-byte little-endian cells.
class RowReader {
 public:
  using Position = std::optional<std::size_t>;

  RowReader(const qrm::Table& table, std::uint64_t row) : table_(&table), row_(row) {}
  const qrm::Table& table() const { return *table_; }
  std::uint64_t row() const { return row_; }

  // The cell's bytes as stored, pointing into the table's image (alive as long as the Table).
  [[nodiscard]] std::optional<std::string_view> raw(Position position) const;
  [[nodiscard]] std::optional<std::string> text(Position position) const;
  [[nodiscard]] std::optional<std::int64_t> i64(Position position) const;
  [[nodiscard]] std::optional<std::uint64_t> u64(Position position) const;
  [[nodiscard]] std::optional<bool> boolean(Position position) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> bytes(Position position) const;
  // A cell of exactly as many bytes as Bytes (a std::array of std::uint8_t) holds.
  template <class Bytes>
  [[nodiscard]] std::optional<Bytes> fixed(Position position) const {
    const auto cell = raw(position);
    Bytes out;
    if (!cell || cell->size() != out.size()) return std::nullopt;
    std::memcpy(out.data(), cell->data(), out.size());
    return out;
  }
  // Whether the cell holds exactly these bytes (a null or refused cell holds none).
  [[nodiscard]] bool holds(Position position, std::span<const std::uint8_t> bytes) const;
  // The cell as a value to append elsewhere (bytes pointing into this table's image); null for
  // a null, absent or refused cell.
  [[nodiscard]] qrm::Value value(Position position) const;

 private:
  const qrm::Table* table_;
  std::uint64_t row_;
};

// Calls visit(const RowReader&) for every committed row the store reports LIVE, in table order;
// rows that fail their check or are tombstoned are skipped.
template <class Visit>
void for_each_live_row(const qrm::Table& table, Visit&& visit) {
  const std::uint64_t count = table.record_count();
  for (std::uint64_t row = 0; row < count; ++row) {
    auto state = qrm::check_row(table, row);
    if (state && *state == qrm::RowState::kLive) visit(RowReader(table, row));
  }
}

}  // namespace chassis
