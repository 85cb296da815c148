#include "tarnwick/phone_rows.h"

#include <cstring>
#include <span>

#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "wire/text.h"

namespace tarnwick::rows {

std::string store_failure(qrm::Code code) { return std::string(qrm::error_name(code)); }

std::expected<qrm::Table, std::string> open_snapshot(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return std::unexpected(store_failure(table.error()));
  return std::move(*table);
}

namespace {

void visit_holding(const qrm::Table& table, std::size_t position, const Bcid& id,
                   const std::function<void(const qrm::Table&, std::uint64_t)>& visit) {
  const std::uint64_t count = table.record_count();
  for (std::uint64_t row = 0; row < count; ++row) {
    if (!holds(table, row, position, id)) continue;
    auto state = qrm::check_row(table, row);
    if (state && *state == qrm::RowState::kLive) visit(table, row);
  }
}

}  // namespace

std::expected<void, std::string> for_each_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const qrm::Table&, std::uint64_t)>& visit,
    const std::function<void()>& restart) {
  auto mapped = qrm::open_mapped(path);
  if (mapped) {
    visit_holding(*mapped, position, id, visit);
    auto now = qrm::read_current_commit(mapped->image());
    if (now && now->heap_offset == mapped->commit().heap_offset) return {};
    restart();
  }
  auto snapshot = open_snapshot(path);
  if (!snapshot) return std::unexpected(snapshot.error());
  visit_holding(*snapshot, position, id, visit);
  return {};
}

bool holds(const qrm::Table& table, std::uint64_t row, std::size_t position, const Bcid& id) {
  auto cell = qrm::read_cell(table, row, position);
  return cell && !cell->is_null() && cell->bytes.size() == id.size() &&
         std::memcmp(cell->bytes.data(), id.data(), id.size()) == 0;
}

std::optional<Bcid> bcid_at(const qrm::Table& table, std::uint64_t row, std::size_t position) {
  auto cell = qrm::read_cell(table, row, position);
  if (!cell || cell->is_null() || cell->bytes.size() != Bcid{}.size()) return std::nullopt;
  Bcid id;
  std::memcpy(id.data(), cell->bytes.data(), id.size());
  return id;
}

std::optional<std::uint64_t> u64_at(const qrm::Table& table, std::uint64_t row,
                                    std::size_t position) {
  auto cell = qrm::read_cell(table, row, position);
  if (!cell || cell->is_null() || cell->bytes.size() != sizeof(std::uint64_t)) {
    return std::nullopt;
  }
  std::uint64_t n;
  std::memcpy(&n, cell->bytes.data(), sizeof n);  // little-endian host, as the store asserts
  return n;
}

std::string text_at(const qrm::Table& table, std::uint64_t row, std::size_t position) {
  return wire::utf8_with_replacement(raw_at(table, row, position));
}

std::string_view raw_at(const qrm::Table& table, std::uint64_t row, std::size_t position) {
  auto cell = qrm::read_cell(table, row, position);
  if (!cell || cell->is_null()) return {};
  return cell->text();
}

bool bool_at(const qrm::Table& table, std::uint64_t row, std::size_t position) {
  auto cell = qrm::read_cell(table, row, position);
  return cell && !cell->is_null() && !cell->bytes.empty() && cell->bytes[0] != 0;
}

std::expected<std::uint64_t, std::string> append_numbered(const std::string& path, const Bcid& to,
                                                          std::string_view from,
                                                          std::string_view body, std::int64_t at) {
  auto writer = qrm::open_writer(path);
  if (!writer) return std::unexpected(store_failure(writer.error()));
  const std::uint64_t seq = writer->state().record_count + writer->pending_rows();
  const qrm::Value values[] = {
      qrm::Value::number64(seq), qrm::Value::fixed(std::span<const std::uint8_t>(to)),
      qrm::Value::variable(from), qrm::Value::variable(body), qrm::Value::signed64(at)};
  if (auto appended = qrm::append_row(*writer, values); !appended) {
    return std::unexpected(store_failure(appended.error()));
  }
  if (auto committed = qrm::commit(*writer); !committed) {
    return std::unexpected(store_failure(committed.error()));
  }
  return seq;
}

}  // namespace tarnwick::rows
