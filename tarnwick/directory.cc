// Where the directory lives, its schema, and reading and resolving its lines.
#include "tarnwick/directory.h"

#include <algorithm>
#include <cstring>

#include "chassis/environment.h"
#include "chassis/row_index.h"
#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/table.h"
#include "tarnwick/directory_schema.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kInitialRows = 256;

// A text cell of a live row: null reads as empty, invalid UTF-8 is replaced. nullopt when the
// store refuses the cell, which makes the row unreadable.
std::optional<std::string> text_cell(const qrm::Table& table, std::uint64_t row,
                                     std::size_t position) {
  auto cell = qrm::read_cell(table, row, position);
  if (!cell) return std::nullopt;
  if (cell->is_null()) return std::string();
  return wire::utf8_with_replacement(cell->text());
}

std::optional<Line> line_of_row(const qrm::Table& table, std::uint64_t row) {
  auto id = qrm::read_cell(table, row, column::kBcid);
  if (!id || id->bytes.size() != Bcid{}.size()) return std::nullopt;
  auto seat = qrm::read_cell(table, row, column::kSeat);
  if (!seat) return std::nullopt;
  auto number = text_cell(table, row, column::kCellNumber);
  auto name = text_cell(table, row, column::kName);
  auto kind = text_cell(table, row, column::kKind);
  if (!number || !name || !kind) return std::nullopt;

  Line line;
  std::copy(id->bytes.begin(), id->bytes.end(), line.bcid.begin());
  line.number = std::move(*number);
  line.name = std::move(*name);
  line.kind = std::move(*kind);
  if (!seat->is_null()) line.seat = wire::utf8_with_replacement(seat->text());
  return line;
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// A set of bcids in one flat table (open addressing), sized ahead for the rows of a read: a scan
// of a large directory inserts every bcid, and a node per insert would cost more than the scan.
// The row count comes from the file, which may claim any number of rows that are not there, so
// the size taken ahead is bounded and the table doubles as bcids really arrive.
// Bcids are digests, so any eight of their bytes are already well mixed.
class BcidSet {
 public:
  explicit BcidSet(std::uint64_t expected) {
    constexpr std::uint64_t kMostAhead = 1 << 16;
    std::size_t size = 16;
    while (size < std::min(expected, kMostAhead) * 2) size *= 2;
    slots_.resize(size);
    used_.resize(size, 0);
  }
  // True when the bcid was not in the set.
  bool insert(const Bcid& bcid) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (!place(bcid)) return false;
    ++count_;
    return true;
  }

 private:
  bool place(const Bcid& bcid) {
    std::uint64_t h;
    std::memcpy(&h, bcid.data(), sizeof h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        slots_[i] = bcid;
        return true;
      }
      if (slots_[i] == bcid) return false;
    }
  }
  void grow() {
    std::vector<Bcid> slots(slots_.size() * 2);
    std::vector<std::uint8_t> used(used_.size() * 2, 0);
    slots.swap(slots_);
    used.swap(used_);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (used[i]) place(slots[i]);
    }
  }

  std::vector<Bcid> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t count_ = 0;
};

}  // namespace

std::vector<qrm::FieldSpec> directory_fields() {
  return {chassis::text_field("cell_number"), chassis::fixed_bytes_field("bcid", 16),
          chassis::text_field("name"),        chassis::text_field("kind"),
          chassis::text_field("seat", true),  chassis::timestamp_field("enrolled_at")};
}

std::string directory_path() {
  if (auto db = platform::get_env("TARNWICK_DB"); db && !db->empty()) return *db;
  return chassis::table_path("tarnwick.qrm");
}

std::string companion_path(const std::string& directory_path, std::string_view suffix) {
  const auto slash = directory_path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(directory_path).substr(name_at);

  // The stem is the name without its last extension; a leading dot starts no extension
  // (".hidden"), and "." and ".." have no stem.
  std::string_view stem;
  if (name != "." && name != "..") {
    const auto dot = name.find_last_of('.');
    stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  }
  if (stem.empty()) stem = "tarnwick";
  return directory_path.substr(0, name_at) + std::string(stem) + std::string(suffix);
}

std::expected<Directory, std::string> open_directory(const std::string& path) {
  if (auto made = chassis::create_if_missing(path, directory_fields(), kInitialRows); !made) {
    return std::unexpected(chassis::store_failure(made.error()));
  }
  return Directory{path};
}

namespace {

// Whether the digits of text, in order, are exactly `digits` (which is not empty).
bool same_digits(std::string_view text, std::string_view digits) {
  std::size_t at = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (at == digits.size() || digits[at] != c) return false;
    ++at;
  }
  return at == digits.size();
}

// Whether the lowercase hexadecimal form of the bcid starts with `prefix` (lowercase).
bool bcid_starts_with(const Bcid& bcid, std::string_view prefix) {
  if (prefix.size() > bcid.size() * 2) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const std::uint8_t byte = bcid[i / 2];
    if (wire::kLowerHexDigits[i % 2 == 0 ? byte >> 4 : byte & 0xF] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<DirectoryReader, std::string> DirectoryReader::open(const Directory& directory) {
  auto table = chassis::read_table(directory.path);
  if (!table) return std::unexpected(chassis::store_failure(table.error()));
  return DirectoryReader(std::move(*table));
}

// The rows that describe lines, newest first: a live row every cell of which reads, and whose
// bcid has no newer such row (the newest row of a bcid describes its line, placed where that
// row is). visit returns true to stop.
template <class Visit>
void DirectoryReader::for_each_line_row(Visit&& visit) const {
  BcidSet seen(table_.record_count());
  for (std::uint64_t row = table_.record_count(); row-- > 0;) {
    auto state = qrm::check_row(table_, row);
    if (!state || *state != qrm::RowState::kLive) continue;
    auto id = qrm::read_cell(table_, row, column::kBcid);
    if (!id || id->bytes.size() != Bcid{}.size()) continue;
    if (!qrm::read_cell(table_, row, column::kSeat) ||
        !qrm::read_cell(table_, row, column::kCellNumber) ||
        !qrm::read_cell(table_, row, column::kName) ||
        !qrm::read_cell(table_, row, column::kKind)) {
      continue;
    }
    Bcid bcid;
    std::memcpy(bcid.data(), id->bytes.data(), bcid.size());
    if (!seen.insert(bcid)) continue;
    if (visit(row, bcid)) return;
  }
}

std::optional<Line> DirectoryReader::match(std::string_view key) const {
  const std::string lowered = wire::ascii_lower(key);
  const std::string digits = digits_of(key);
  std::optional<Line> found;
  for_each_line_row([&](std::uint64_t row, const Bcid& bcid) {
    // Replacing invalid UTF-8 never adds or removes an ASCII byte, so digits and an ASCII
    // comparison can look at the stored bytes of valid text directly.
    const std::string_view number = qrm::read_cell(table_, row, column::kCellNumber)->text();
    const std::string_view name = qrm::read_cell(table_, row, column::kName)->text();
    const bool matches =
        (!digits.empty() && same_digits(number, digits)) ||
        (key.size() > 3 && bcid_starts_with(bcid, lowered)) ||
        (wire::is_valid_utf8(name) ? wire::ascii_iequals(name, key)
                                   : wire::ascii_iequals(wire::utf8_with_replacement(name), key));
    if (matches) found = line_of_row(table_, row);
    return matches;
  });
  return found;
}

std::vector<Line> DirectoryReader::lines() const {
  std::vector<Line> lines;
  for_each_line_row([&](std::uint64_t row, const Bcid&) {
    if (auto line = line_of_row(table_, row)) lines.push_back(std::move(*line));
    return false;
  });
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::expected<std::vector<Line>, std::string> read_lines(const Directory& directory) {
  auto reader = DirectoryReader::open(directory);
  if (!reader) return std::unexpected(reader.error());
  return reader->lines();
}

std::optional<Line> DirectoryReader::line_with(const Bcid& bcid) const {
  std::optional<Line> found;
  for_each_line_row([&](std::uint64_t row, const Bcid& id) {
    if (id != bcid) return false;
    found = line_of_row(table_, row);
    return true;
  });
  return found;
}

namespace {

// Whether `key` can match a line only by its name: it has no digits, and it is too short for a
// bcid prefix or holds a letter that is not a hexadecimal digit.
bool matches_only_names(std::string_view key) {
  if (!digits_of(key).empty()) return false;
  if (key.size() <= 3) return true;
  return std::ranges::any_of(wire::ascii_lower(key), [](char c) { return c < 'a' || c > 'f'; });
}

// A row's name as the match compares it: invalid UTF-8 replaced, ASCII letters lowered.
std::optional<std::string> folded_name(const qrm::Table& table, std::uint64_t row) {
  auto name = text_cell(table, row, column::kName);
  if (!name) return std::nullopt;
  return wire::ascii_lower(*name);
}

// resolve_line for a key that can match only names, through the process's indexes of the
// directory by folded name and by bcid (chassis/row_index.h) over a mapped view: only the rows
// named `key` and the rows of their bcids are read. The answer is the one the scan of every row
// gives, newest first: the newest row named so that is a line's row (LIVE, every cell reading,
// no newer such row of its bcid). nullopt when the view cannot answer (it could not be mapped,
// or a heap moved while it was read); the caller then reads a snapshot.
std::optional<std::optional<Line>> resolve_name(const std::string& path, std::string_view key) {
  auto view = chassis::map_table(path);
  if (!view) return std::nullopt;
  const auto line_row = [&](std::uint64_t row) -> std::optional<Bcid> {
    auto state = qrm::check_row(*view, row);
    if (!state || *state != qrm::RowState::kLive || !line_of_row(*view, row)) return std::nullopt;
    Bcid bcid;
    std::memcpy(bcid.data(), qrm::read_cell(*view, row, column::kBcid)->bytes.data(), bcid.size());
    return bcid;
  };
  std::optional<Line> found;
  const auto named = chassis::rows_keyed(path, "name", *view, folded_name, wire::ascii_lower(key));
  for (auto row = named.rbegin(); row != named.rend() && !found; ++row) {
    auto bcid = line_row(*row);
    if (!bcid) continue;
    const std::string_view id(reinterpret_cast<const char*>(bcid->data()), bcid->size());
    const auto same =
        chassis::rows_keyed(path, "bcid", *view, chassis::column_bytes(column::kBcid), id);
    const bool newer = std::any_of(same.begin(), same.end(), [&](std::uint64_t other) {
      return other > *row && line_row(other) == bcid;
    });
    if (!newer) found = line_of_row(*view, *row);
  }
  auto now = qrm::read_current_commit(view->image());
  if (!now || now->heap_offset != view->commit().heap_offset) return std::nullopt;
  return found;
}

}  // namespace

std::expected<std::optional<Line>, std::string> resolve_line(const Directory& directory,
                                                             std::string_view key) {
  if (matches_only_names(key)) {
    if (auto found = resolve_name(directory.path, key)) return *found;
  }
  auto reader = DirectoryReader::open(directory);
  if (!reader) return std::unexpected(reader.error());
  return reader->match(key);
}

}  // namespace tarnwick
