#include "chassis/tables.h"

#include <cstring>

#include "platform/file.h"
#include "qrm-core/layout.h"
#include "qrm-core/types.h"
#include "wire/text.h"

namespace chassis {
namespace {

qrm::FieldSpec spec(std::string name, std::uint8_t tag, std::uint32_t declared_len, bool nullable,
                    std::uint16_t hint = 0) {
  qrm::FieldSpec f;
  f.name = std::move(name);
  f.type_tag = tag;
  f.declared_len = declared_len;
  f.hint = hint;
  f.field_flags = nullable ? qrm::layout::entry::kFlagNullable : 0;
  return f;
}

}  // namespace

qrm::FieldSpec text_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kText, 0, nullable, 1);
}
qrm::FieldSpec fixed_bytes_field(std::string name, std::uint32_t width, bool nullable) {
  return spec(std::move(name), qrm::tag::kFixedBytes, width, nullable);
}
qrm::FieldSpec i64_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kI64, 0, nullable);
}
qrm::FieldSpec u64_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kU64, 0, nullable);
}
qrm::FieldSpec timestamp_field(std::string name, bool nullable) {
  qrm::FieldSpec f = spec(std::move(name), qrm::tag::kTimestamp64, 0, nullable);
  f.scale = 6;
  return f;
}
qrm::FieldSpec bool_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kBool, 0, nullable);
}

std::string store_error(std::string_view prefix, qrm::Code code) {
  return std::string(prefix) + ": " + std::string(qrm::error_name(code));
}

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<void, std::string> ensure_table(const std::string& path,
                                              std::span<const qrm::FieldSpec> fields,
                                              std::uint64_t row_capacity) {
  if (platform::path_exists(path)) return {};
  auto writer = qrm::create_table(path, fields, row_capacity);
  if (!writer) {
    // Another process may have created it between the look and the creation.
    if (platform::path_exists(path)) return {};
    return std::unexpected(store_error("create " + file_name_of(path), writer.error()));
  }
  return {};
}

std::optional<std::string> RowReader::text(std::optional<std::size_t> position) const {
  if (!position) return std::nullopt;
  auto cell = qrm::read_cell(table_, row_, *position);
  if (!cell || cell->is_null()) return std::nullopt;
  return wire::utf8_with_replacement(cell->text());
}

std::optional<std::int64_t> RowReader::i64(std::optional<std::size_t> position) const {
  if (!position) return std::nullopt;
  auto cell = qrm::read_cell(table_, row_, *position);
  if (!cell || cell->is_null() || cell->bytes.size() != 8) return std::nullopt;
  std::int64_t v;
  std::memcpy(&v, cell->bytes.data(), 8);  // little-endian host, as the store asserts
  return v;
}

std::optional<bool> RowReader::boolean(std::optional<std::size_t> position) const {
  if (!position) return std::nullopt;
  auto cell = qrm::read_cell(table_, row_, *position);
  if (!cell || cell->is_null() || cell->bytes.empty()) return std::nullopt;
  return cell->bytes[0] != 0;
}

std::optional<std::vector<std::uint8_t>> RowReader::bytes(std::optional<std::size_t> position) const {
  if (!position) return std::nullopt;
  auto cell = qrm::read_cell(table_, row_, *position);
  if (!cell || cell->is_null()) return std::nullopt;
  return std::vector<std::uint8_t>(cell->bytes.begin(), cell->bytes.end());
}

void for_each_live_row(const qrm::Table& table,
                       const std::function<void(const RowReader&)>& visit) {
  for (std::uint64_t row = 0; row < table.record_count(); ++row) {
    auto state = qrm::check_row(table, row);
    if (!state || *state != qrm::RowState::kLive) continue;
    visit(RowReader(table, row));
  }
}

std::expected<qrm::Table, std::string> open_for_reading(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return std::unexpected(store_error(path, table.error()));
  return std::move(*table);
}

}  // namespace chassis
