// The table store as the application uses it: field specifications of the application's own
// schemas, ensuring a table exists, reading live rows by field name, and store errors as the
// texts people see ("{path}: QRM_E_IO", "create plans.qrm: QRM_E_IO").
//
// Every function opens what it needs and closes it before returning, so commits of other
// processes are seen at the next call. Callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qrm-core/codes.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/write.h"

namespace chassis {

// Field specifications of the application's schemas.
qrm::FieldSpec text_field(std::string name, bool nullable = false);  // TEXT, hint 1
qrm::FieldSpec fixed_bytes_field(std::string name, std::uint32_t width, bool nullable = false);
qrm::FieldSpec i64_field(std::string name, bool nullable = false);
qrm::FieldSpec u64_field(std::string name, bool nullable = false);
qrm::FieldSpec timestamp_field(std::string name, bool nullable = false);  // TIMESTAMP64, scale 6
qrm::FieldSpec bool_field(std::string name, bool nullable = false);

// "{prefix}: {QRM_E_ name}".
std::string store_error(std::string_view prefix, qrm::Code code);
// The file name part of a path ("plans.qrm" for "/root/plans.qrm").
std::string file_name_of(const std::string& path);

// Creates the table when nothing exists at path. A refusal is "create {file}: {code}".
[[nodiscard]] std::expected<void, std::string> ensure_table(const std::string& path,
                                                            std::span<const qrm::FieldSpec> fields,
                                                            std::uint64_t row_capacity);

// Cells of one row, read by schema position. Text decodes as UTF-8 with invalid sequences
// replaced; a null cell, a missing position, or a cell the store refuses reads as nullopt.
class RowReader {
 public:
  RowReader(const qrm::Table& table, std::uint64_t row) : table_(table), row_(row) {}
  std::uint64_t row() const { return row_; }
  std::optional<std::string> text(std::optional<std::size_t> position) const;
  std::optional<std::int64_t> i64(std::optional<std::size_t> position) const;
  std::optional<bool> boolean(std::optional<std::size_t> position) const;
  // The raw bytes of a cell (fixed or variable).
  std::optional<std::vector<std::uint8_t>> bytes(std::optional<std::size_t> position) const;

 private:
  const qrm::Table& table_;
  std::uint64_t row_;
};

// Calls visit for every committed row that the store reports LIVE, in append order; rows
// that fail their check or are tombstoned are skipped.
void for_each_live_row(const qrm::Table& table, const std::function<void(const RowReader&)>& visit);

// Opens the table read-only: "{path}: {code}" on failure.
[[nodiscard]] std::expected<qrm::Table, std::string> open_for_reading(const std::string& path);

}  // namespace chassis
