// The remembered indexes and their proof against the view of each look.
#include "chassis/row_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "qrm-core/layout.h"

namespace chassis {
namespace {

struct Keyed {
  std::uint64_t row;
  std::int64_t tag;
};

struct Index {
  std::string path;
  std::string name;
  std::array<std::uint8_t, qrm::layout::kSuperblockSize> superblock{};
  std::uint64_t generation = 0;
  std::uint64_t rows = 0;                                      // rows [0, rows) are indexed
  std::uint32_t last_row_crc = 0;                              // the row checksum of row rows - 1
  std::unordered_map<std::size_t, std::vector<Keyed>> by_key;  // by the key's hash
};

std::mutex lock;
std::list<Index> indexes;  // most recently used first

std::uint32_t row_crc_of(const qrm::Table& view, std::uint64_t row) {
  std::uint32_t crc;
  std::memcpy(&crc, view.record(row).data() + qrm::layout::record::kRowCrc, sizeof crc);
  return crc;
}

// Whether the remembered rows of `index` are rows of the file `view` shows.
bool continues(const Index& index, const qrm::Table& view) {
  const auto stored = view.image().first(qrm::layout::kSuperblockSize);
  if (!std::equal(stored.begin(), stored.end(), index.superblock.begin())) return false;
  const qrm::CommitBlock& now = view.commit();
  if (now.generation < index.generation || now.record_count < index.rows) return false;
  return index.rows == 0 || row_crc_of(view, index.rows - 1) == index.last_row_crc;
}

Index& index_for(const std::string& path, std::string_view name, const qrm::Table& view) {
  auto found = std::find_if(indexes.begin(), indexes.end(), [&](const Index& index) {
    return index.path == path && index.name == name;
  });
  if (found != indexes.end()) {
    indexes.splice(indexes.begin(), indexes, found);
    if (!continues(indexes.front(), view)) indexes.front() = Index{path, std::string(name)};
  } else {
    indexes.push_front(Index{path, std::string(name)});
    if (indexes.size() > kMaxIndexes) indexes.pop_back();
  }
  return indexes.front();
}

// Indexes the rows the view has committed past what `index` holds. The keys are kept only
// when the heap has not moved since the view's commit: a row's heap value read from the old
// place of a moved heap may be another row's bytes.
void extend(Index& index, const qrm::Table& view, const RowKey& key_of, const RowTag& tag_of) {
  const std::uint64_t count = view.record_count();
  if (count == index.rows) return;
  std::vector<std::pair<std::size_t, Keyed>> added;
  added.reserve(static_cast<std::size_t>(count - index.rows));
  for (std::uint64_t row = index.rows; row < count; ++row) {
    if (auto key = key_of(view, row)) {
      added.emplace_back(std::hash<std::string>{}(*key),
                         Keyed{row, tag_of ? tag_of(view, row) : 0});
    }
  }
  if (view.mapped()) {
    auto now = qrm::read_current_commit(view.image());
    if (!now || now->heap_offset != view.commit().heap_offset) return;
  }
  for (const auto& [hash, keyed] : added) index.by_key[hash].push_back(keyed);
  const auto stored = view.image().first(qrm::layout::kSuperblockSize);
  std::copy(stored.begin(), stored.end(), index.superblock.begin());
  index.generation = view.commit().generation;
  index.rows = count;
  index.last_row_crc = row_crc_of(view, count - 1);
}

}  // namespace

std::vector<std::uint64_t> rows_keyed_since(const std::string& path, std::string_view name,
                                            const qrm::Table& view, const RowKey& key_of,
                                            const RowTag& tag_of, std::string_view key,
                                            std::int64_t since) {
  std::lock_guard guard(lock);
  Index& index = index_for(path, name, view);
  extend(index, view, key_of, tag_of);
  std::vector<std::uint64_t> rows;
  const std::uint64_t count = view.record_count();
  if (auto found = index.by_key.find(std::hash<std::string_view>{}(key));
      found != index.by_key.end()) {
    for (const Keyed& keyed : found->second) {
      if (keyed.row < count && keyed.tag >= since) rows.push_back(keyed.row);
    }
  }
  if (index.rows < count) {
    // Not kept (a heap moved meanwhile): the rows past the index are read for this look.
    for (std::uint64_t row = index.rows; row < count; ++row) {
      auto row_key = key_of(view, row);
      if (row_key && *row_key == key && (!tag_of || tag_of(view, row) >= since)) {
        rows.push_back(row);
      }
    }
  }
  return rows;
}

std::vector<std::uint64_t> rows_keyed(const std::string& path, std::string_view name,
                                      const qrm::Table& view, const RowKey& key_of,
                                      std::string_view key) {
  return rows_keyed_since(path, name, view, key_of, nullptr, key,
                          std::numeric_limits<std::int64_t>::min());
}

RowKey column_bytes(std::size_t position) {
  return [position](const qrm::Table& view, std::uint64_t row) -> std::optional<std::string> {
    auto cell = qrm::read_cell(view, row, position);
    if (!cell || cell->is_null()) return std::nullopt;
    return std::string(cell->text());
  };
}

void forget_row_indexes() {
  std::lock_guard guard(lock);
  indexes.clear();
}

}  // namespace chassis
