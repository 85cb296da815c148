/*
 * Renders store failures as the texts table_rows.h promises, and reads one row's cells in place.
 * Every typed reader goes through raw, which turns an absent position, a refused cell or a null
 * cell into nullopt; each then checks the size its type needs before converting. open_for_reading
 * is read_table with its refusal rendered by located_error.
 */
#include "chassis/table_rows.h"

#include <algorithm>

#include "wire/text.h"

namespace chassis {

std::string store_failure(const StoreError& error) {
  return std::string(qrm::error_name(error.code));
}

std::string store_error(std::string_view prefix, qrm::Code code) {
  return std::string(prefix) + ": " + std::string(qrm::error_name(code));
}

// Only creation and swap shorten the path to its file name: a kCreate failure on "/root/plans.qrm"
// reads "create plans.qrm: QRM_E_IO". A swap shows the OS cause's message when one is known,
// otherwise the code.
std::string located_error(const StoreError& error) {
  switch (error.step) {
    case StoreStep::kCreate:
      return store_error("create " + file_name_of(error.path), error.code);
    case StoreStep::kSwap:
      return file_name_of(error.path) + " supersede: " +
             (error.cause ? error.cause->message : std::string(qrm::error_name(error.code)));
    default:
      return store_error(error.path, error.code);
  }
}

std::string diagnostic(std::string_view prefix, const StoreError& error) {
  std::string line = store_error(prefix, error.code);
  if (error.cause) line += " (" + error.cause->message + ")";
  return line;
}

// A path without '/' comes back whole; one ending in '/' gives an empty name.
std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<qrm::Table, std::string> open_for_reading(const std::string& path) {
  auto table = read_table(path);
  if (!table) return std::unexpected(located_error(table.error()));
  return std::move(*table);
}

std::optional<std::string_view> RowReader::raw(Position position) const {
  if (!position) return std::nullopt;
  auto cell = qrm::read_cell(*table_, row_, *position);
  if (!cell || cell->is_null()) return std::nullopt;
  return cell->text();
}

std::optional<std::string> RowReader::text(Position position) const {
  auto cell = raw(position);
  if (!cell) return std::nullopt;
  return wire::utf8_with_replacement(*cell);
}

// The conversion keeps the bits, so a cell of all 0xFF bytes reads -1.
std::optional<std::int64_t> RowReader::i64(Position position) const {
  auto n = u64(position);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::optional<std::uint64_t> RowReader::u64(Position position) const {
  auto cell = raw(position);
  // A cell of any other width reads nullopt rather than being padded or cut.
  if (!cell || cell->size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t n;
  std::memcpy(&n, cell->data(), sizeof n);  // little-endian host, as the store asserts
  return n;
}

std::optional<bool> RowReader::boolean(Position position) const {
  auto cell = raw(position);
  // Only the first byte decides; an empty cell reads nullopt.
  if (!cell || cell->empty()) return std::nullopt;
  return (*cell)[0] != 0;
}

std::optional<std::vector<std::uint8_t>> RowReader::bytes(Position position) const {
  auto cell = raw(position);
  if (!cell) return std::nullopt;
  return std::vector<std::uint8_t>(cell->begin(), cell->end());
}

bool RowReader::holds(Position position, std::span<const std::uint8_t> bytes) const {
  auto cell = raw(position);
  return cell && cell->size() == bytes.size() &&
         std::memcmp(cell->data(), bytes.data(), bytes.size()) == 0;
}

// Repeats raw's checks instead of calling it because it needs the cell's kind to choose between a
// fixed and a variable value.
qrm::Value RowReader::value(Position position) const {
  if (!position) return qrm::Value::null();
  auto cell = qrm::read_cell(*table_, row_, *position);
  if (!cell || cell->is_null()) return qrm::Value::null();
  return cell->kind == qrm::Cell::Kind::kFixed ? qrm::Value::fixed(cell->bytes)
                                               : qrm::Value::variable(cell->bytes);
}

}  // namespace chassis
