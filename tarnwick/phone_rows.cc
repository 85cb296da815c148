/*
 * Finds the live rows of a companion table whose 16-byte cell holds an id, and appends
 * row-numbered records. visit_live_holding first scans a read-only mapping. It keeps that result
 * only when the commit read afterwards names the same heap offset. Otherwise it calls restart and
 * scans again over a private snapshot, so callers must make restart undo whatever visit gathered.
 * When the mapping cannot be made, the snapshot is read straight away without a restart, since
 * nothing was visited.
 */
#include "tarnwick/phone_rows.h"

#include <span>

#include "chassis/row_index.h"
#include "chassis/tables.h"
#include "qrm-core/value.h"

namespace tarnwick::rows {
namespace {

void visit_holding(const std::string& path, const qrm::Table& table, std::size_t position,
                   const Bcid& id, const std::function<void(const chassis::RowReader&)>& visit) {
  // The id's raw bytes as a string view, the key form the column index is searched with.
  const std::string_view key(reinterpret_cast<const char*>(id.data()), id.size());
  for (std::uint64_t row : chassis::rows_keyed(path, "column " + std::to_string(position), table,
                                               chassis::column_bytes(position), key)) {
    const chassis::RowReader reader(table, row);
    // Each candidate from the index is confirmed against the cell itself. It is visited only when
    // its row check succeeds and reports it live, so tombstoned or unreadable rows are passed
    // over.
    if (!reader.holds(position, id)) continue;
    auto state = qrm::check_row(table, row);
    if (state && *state == qrm::RowState::kLive) visit(reader);
  }
}

}  // namespace

std::expected<void, std::string> for_each_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const chassis::RowReader&)>& visit,
    const std::function<void()>& restart) {
  auto visited = visit_live_holding(path, position, id, visit, restart);
  if (!visited) return std::unexpected(chassis::store_failure(visited.error()));
  return {};
}

std::expected<void, chassis::StoreError> visit_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const chassis::RowReader&)>& visit,
    const std::function<void()>& restart) {
  auto mapped = chassis::map_table(path);
  if (mapped) {
    visit_holding(path, *mapped, position, id, visit);
    auto now = qrm::read_current_commit(mapped->image());
    // A failed commit read counts as a change and forces the snapshot rescan.
    if (now && now->heap_offset == mapped->commit().heap_offset) return {};
    restart();
  }
  auto snapshot = chassis::read_table(path);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  visit_holding(path, *snapshot, position, id, visit);
  return {};
}

std::expected<std::uint64_t, std::string> append_numbered(const std::string& path, const Bcid& to,
                                                          std::string_view from,
                                                          std::string_view body, std::int64_t at) {
  auto seq = chassis::write_and_commit(
      path, [&](chassis::TableWriter& writer) -> std::expected<std::uint64_t, chassis::StoreError> {
        // Read through the writer that appends, under its lock: a table of 7 records, dead ones
        // included, gives the new row seq 7.
        const std::uint64_t seq = writer.next_row();
        const qrm::Value values[] = {
            qrm::Value::number64(seq), qrm::Value::fixed(std::span<const std::uint8_t>(to)),
            qrm::Value::variable(from), qrm::Value::variable(body), qrm::Value::signed64(at)};
        if (auto appended = writer.append(values); !appended) {
          return std::unexpected(std::move(appended.error()));
        }
        return seq;
      });
  if (!seq) return std::unexpected(chassis::store_failure(seq.error()));
  return *seq;
}

}  // namespace tarnwick::rows
