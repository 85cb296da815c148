// Rows found by key without reading every row: for a table the process looks into again and
// again (the inbox by recipient, the ledger by capability, the directory by name), which rows
// hold which key is remembered per table and index, and each look reads only the rows
// committed since the last one.
//
// What is remembered is only which committed rows hold which key. A committed row's cells are
// never rewritten by a writer, so that stays true for as long as the file is the one indexed;
// each look proves it against the view it is given before reading a row: the same superblock
// (a new or superseding table has its own file id), a commit whose generation and row count
// are not below the remembered ones, and the same row checksum on the last row indexed (a
// different history of the file at the path differs there). Anything else builds the index
// again from the first row.
//
// Whether a row is still LIVE is not remembered at all: the rows given are candidates, and the
// caller checks each one in its own view (qrm::check_row, and the key's cell again), so a
// tombstone written by any process, committed or not, is never missed, and a key that two
// different values share by hash only costs a check.
//
// An index may also remember a number of each row (its tag, such as the time a ledger row was
// billed), so that a look can leave out rows whose tag is below a bound without reading them:
// the tag is a committed cell, as fixed as the key.
//
// A heap move between the view's commit and now can leave the view reading a moved heap's old
// place; rows indexed from such a view are not kept (the commit is read again after them).
// Bounded: kMaxIndexes indexes, the least recently used dropped first. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qrm-core/table.h"

namespace chassis {

// The key of a committed row, or nullopt for a row that has none (a cell that does not read).
using RowKey = std::function<std::optional<std::string>(const qrm::Table&, std::uint64_t row)>;

// The tag of a committed row, read the same way every time.
using RowTag = std::function<std::int64_t(const qrm::Table&, std::uint64_t row)>;

inline constexpr std::size_t kMaxIndexes = 32;

// The rows below view.record_count() whose key may be `key`, ascending. `path` and `index`
// name the index (one table may have several); `key_of` must give the same key for the same
// row every time.
[[nodiscard]] std::vector<std::uint64_t> rows_keyed(const std::string& path, std::string_view index,
                                                    const qrm::Table& view, const RowKey& key_of,
                                                    std::string_view key);

// The same, leaving out the rows whose tag_of is below `since`. One index is always looked into
// with the same key_of and tag_of.
[[nodiscard]] std::vector<std::uint64_t> rows_keyed_since(
    const std::string& path, std::string_view index, const qrm::Table& view, const RowKey& key_of,
    const RowTag& tag_of, std::string_view key, std::int64_t since);

// key_of for a column's bytes as stored (a null or unreadable cell has no key).
[[nodiscard]] RowKey column_bytes(std::size_t position);

// Drops every index, so that the next look reads every row again (for tests).
void forget_row_indexes();

}  // namespace chassis
