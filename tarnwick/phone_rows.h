// The phone's own scans of its companion tables, shared by the files that implement phone.h;
// cells are read with chassis::RowReader (chassis/table_rows.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "chassis/table_rows.h"
#include "qrm-core/table.h"
#include "tarnwick/line.h"

namespace tarnwick::rows {

// Visits, in table order, the committed LIVE rows whose 16-byte cell at `position` holds `id`.
// The file is read through a read-only mapping; the rows holding `id` are found through the
// process's index of that column (chassis/row_index.h), which reads only the rows committed
// since its last look, and only those rows are checked and decoded, so a look costs what was
// added and what matches, not what the table holds. A writer may move the heap
// meanwhile and then reuse the old heap's space for records; it commits the move first, so when
// the commit seen after the scan names another heap than the one scanned, `restart` is called
// and the scan runs again over a private snapshot (chassis::read_table). `visit` copies what it
// keeps. A refused open is the store's error.
[[nodiscard]] std::expected<void, chassis::StoreError> visit_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const chassis::RowReader&)>& visit,
    const std::function<void()>& restart);
// visit_live_holding with a refusal as the store's error name.
[[nodiscard]] std::expected<void, std::string> for_each_live_holding(
    const std::string& path, std::size_t position, const Bcid& id,
    const std::function<void(const chassis::RowReader&)>& visit,
    const std::function<void()>& restart);

// Appends (seq, to, from, body, at) to a table numbered by its rows (the inbox, the calls) and
// commits. seq is the record count seen through the writer that appends, so concurrent
// appenders, which the writer lock serialises, never share an id.
[[nodiscard]] std::expected<std::uint64_t, std::string> append_numbered(const std::string& path,
                                                                        const Bcid& to,
                                                                        std::string_view from,
                                                                        std::string_view body,
                                                                        std::int64_t at);

}  // namespace tarnwick::rows
