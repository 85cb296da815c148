// Reading the retirement ledgers and resolving a key to the line that stands for it now.
#include "tarnwick/retirement.h"

#include <algorithm>
#include <set>

#include "chassis/table_rows.h"
#include "platform/file.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

// Ledger columns by position; `reason` is looked up by name because older ledgers lack it.
constexpr std::size_t kSuccessorColumn = 0;
constexpr std::size_t kWasColumn = 1;
constexpr std::string_view kReasonField = "reason";
constexpr std::string_view kMainSuffix = "-was.qrm";
constexpr std::string_view kFallbackMainStem = "tarnwick-was";

// The file name's stem: the name without its last extension ("a.b.qrm" gives "a.b"); a name
// whose only dot leads it has no extension.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.find_last_of('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool has_qrm_extension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "qrm";
}

// The further ledgers beside the main one ("{main stem}@….qrm"), sorted by path. A folder
// that does not exist holds none.
std::expected<std::vector<std::string>, std::string> further_ledgers(const std::string& main) {
  const auto slash = main.find_last_of('/');
  const std::string prefix = slash == std::string::npos ? std::string() : main.substr(0, slash + 1);
  const std::string folder = prefix.empty() ? std::string(".") : prefix;
  if (!platform::is_directory(folder)) return std::vector<std::string>();

  const std::string_view main_name = std::string_view(main).substr(prefix.size());
  std::string wanted(wire::is_valid_utf8(main_name) ? stem_of(main_name) : kFallbackMainStem);
  wanted += '@';

  auto names = platform::list_directory(folder);
  if (!names) return std::unexpected("retirement ledgers: " + names.error().message);
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    if (!has_qrm_extension(name) || !stem_of(name).starts_with(wanted)) continue;
    std::string path = prefix + name;
    if (platform::is_directory(path)) continue;
    paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<void, std::string> read_ledger(const std::string& path,
                                             std::vector<LedgerEntry>& entries) {
  auto table = chassis::read_table(path);
  if (!table) return std::unexpected(chassis::store_failure(table.error()));
  const std::optional<std::size_t> reason_at = qrm::field_position(*table, kReasonField);
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    auto was = row.fixed<Bcid>(kWasColumn);
    if (!was) return;
    LedgerEntry entry;
    entry.was = *was;
    entry.successor = row.fixed<Bcid>(kSuccessorColumn);
    entry.reason = row.text(reason_at);
    entries.push_back(std::move(entry));
  });
  return {};
}

}  // namespace

std::expected<std::vector<LedgerEntry>, std::string> read_ledgers(const Directory& directory) {
  const std::string main = companion_path(directory.path, kMainSuffix);
  auto paths = further_ledgers(main);
  if (!paths) return std::unexpected(paths.error());
  if (platform::path_exists(main)) paths->push_back(main);

  std::vector<LedgerEntry> entries;
  for (const std::string& path : *paths) {
    if (auto read = read_ledger(path, entries); !read) return std::unexpected(read.error());
  }
  return entries;
}

RetirementMaps retirement_maps(std::span<const LedgerEntry> entries) {
  RetirementMaps maps;
  for (const LedgerEntry& entry : entries) {
    if (entry.successor) maps.successors[entry.was] = *entry.successor;
    if (entry.reason) maps.reasons[entry.was] = *entry.reason;
  }
  return maps;
}

Bcid follow_successors(const Bcid& id, const std::map<Bcid, Bcid>& successors) {
  Bcid current = id;
  std::set<Bcid> seen;
  while (!successors.empty() && seen.insert(current).second) {
    auto next = successors.find(current);
    if (next == successors.end()) break;
    current = next->second;
  }
  return current;
}

std::expected<std::vector<Line>, std::string> current_lines(const Directory& directory) {
  auto lines = read_lines(directory);
  if (!lines) return std::unexpected(lines.error());
  auto entries = read_ledgers(directory);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return lines;

  const RetirementMaps maps = retirement_maps(*entries);
  std::set<Bcid> known;
  for (const Line& line : *lines) known.insert(line.bcid);

  std::vector<Line> current;
  for (Line& line : *lines) {
    const Bcid end = follow_successors(line.bcid, maps.successors);
    // A successor outside the directory does not hide the line.
    if (end != line.bcid && known.contains(end)) continue;
    if (maps.reasons.contains(line.bcid)) continue;
    current.push_back(std::move(line));
  }
  return current;
}

std::expected<std::optional<Line>, std::string> resolve_current(const Directory& directory,
                                                                std::string_view key) {
  // The match comes from resolve_line (through the directory's indexes), the end of a
  // successor chain from a second reading: lines are never removed, so the second reading
  // holds every line the first one did.
  auto resolved = resolve_line(directory, key);
  if (!resolved) return std::unexpected(resolved.error());
  std::optional<Line> matched = std::move(*resolved);
  if (!matched) return matched;

  auto entries = read_ledgers(directory);
  if (!entries) return std::unexpected(entries.error());
  const RetirementMaps maps = retirement_maps(*entries);

  // A retired line still resolves to itself.
  if (maps.reasons.contains(matched->bcid)) return matched;
  const Bcid end = follow_successors(matched->bcid, maps.successors);
  if (end == matched->bcid) return matched;
  auto reader = DirectoryReader::open(directory);
  if (!reader) return std::unexpected(reader.error());
  std::optional<Line> successor = reader->line_with(end);
  if (!successor) {
    return std::unexpected(std::string("supersession points to a missing directory line"));
  }
  return successor;
}

}  // namespace tarnwick
