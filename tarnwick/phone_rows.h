// Reading and appending the rows of the phone's companion tables, shared by the files that
// implement phone.h. Reads go through snapshots (qrm::open_table) and touch cells in place, so
// a scan allocates only for the rows it keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qrm-core/codes.h"
#include "qrm-core/table.h"
#include "tarnwick/line.h"

namespace tarnwick::rows {

// The store's error name as the phone reports it ("QRM_E_IO").
[[nodiscard]] std::string store_failure(qrm::Code code);

// The table as committed now; a refused open is the store's error name.
[[nodiscard]] std::expected<qrm::Table, std::string> open_snapshot(const std::string& path);

// Calls visit(row) for every committed row the store reports LIVE, in table order.
template <class Visit>
void for_each_live(const qrm::Table& table, Visit&& visit) {
  const std::uint64_t count = table.record_count();
  for (std::uint64_t row = 0; row < count; ++row) {
    auto state = qrm::check_row(table, row);
    if (state && *state == qrm::RowState::kLive) visit(row);
  }
}

// Visits, in table order, the committed LIVE rows whose 16-byte cell at `position` holds `id`.
// The file is read through a read-only mapping and only matching rows are checked and decoded,
// so a scan of a large table touches little more than one column. A writer may move the heap
// meanwhile and then reuse the old heap's space for records; it commits the move first, so when
// the commit seen after the scan names another heap than the one scanned, `restart` is called
// and the scan runs again over a private snapshot (open_table). `visit` copies what it keeps.
// A refused open is the store's error name.
[[nodiscard]] std::expected<void, std::string> for_each_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const qrm::Table&, std::uint64_t)>& visit,
    const std::function<void()>& restart);

// Whether the cell holds exactly these 16 bytes.
[[nodiscard]] bool holds(const qrm::Table& table, std::uint64_t row, std::size_t position,
                         const Bcid& id);
// A 16-byte cell; nullopt for null, another width or a refused cell.
[[nodiscard]] std::optional<Bcid> bcid_at(const qrm::Table& table, std::uint64_t row,
                                          std::size_t position);
// An 8-byte little-endian cell; nullopt for null or a refused cell.
[[nodiscard]] std::optional<std::uint64_t> u64_at(const qrm::Table& table, std::uint64_t row,
                                                  std::size_t position);
// A text cell decoded with replacement; null or a refused cell reads as the empty text.
[[nodiscard]] std::string text_at(const qrm::Table& table, std::uint64_t row, std::size_t position);
// The cell's raw bytes, for comparing without decoding; null or refused reads as empty.
[[nodiscard]] std::string_view raw_at(const qrm::Table& table, std::uint64_t row,
                                      std::size_t position);
// A BOOL cell; null or refused reads as false.
[[nodiscard]] bool bool_at(const qrm::Table& table, std::uint64_t row, std::size_t position);

// Appends (seq, to, from, body, at) to a table numbered by its rows (the inbox, the calls) and
// commits. seq is the record count seen through the writer that appends, so concurrent
// appenders, which the writer lock serialises, never share an id.
[[nodiscard]] std::expected<std::uint64_t, std::string> append_numbered(const std::string& path,
                                                                        const Bcid& to,
                                                                        std::string_view from,
                                                                        std::string_view body,
                                                                        std::int64_t at);

}  // namespace tarnwick::rows
