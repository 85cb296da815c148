// Retirement and supersession: the ledgers beside the directory that record a line retired
// (with a reason) or superseded by a newer line. This program only reads them; they are read
// afresh on every listing and every resolution, so a ledger row another writer commits takes
// effect on the next call.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/directory.h"
#include "tarnwick/line.h"

namespace tarnwick {

struct LedgerEntry {
  Bcid was{};
  std::optional<Bcid> successor;
  std::optional<std::string> reason;
};

// The entries of every ledger: the further ledgers ("{main stem}@….qrm" beside the main one)
// in ascending path order, then the main ledger ("-was.qrm"), rows in table order. Errors:
// "retirement ledgers: {error}" when the folder cannot be listed, "retirement ledger: {error}"
// for an entry that cannot be read, the store's error name for a ledger that cannot be opened.
[[nodiscard]] std::expected<std::vector<LedgerEntry>, std::string> read_ledgers(
    const Directory& directory);

// The two maps built from the entries: a later entry for the same `was` replaces an earlier
// one; an entry without a successor (or reason) leaves that map as it was.
struct RetirementMaps {
  std::map<Bcid, Bcid> successors;
  std::map<Bcid, std::string> reasons;
};
[[nodiscard]] RetirementMaps retirement_maps(std::span<const LedgerEntry> entries);

// Follows the successor map from id until it stops or meets an id seen before; in a cycle the
// result is the first id reached a second time.
[[nodiscard]] Bcid follow_successors(const Bcid& id, const std::map<Bcid, Bcid>& successors);

// The lines of read_lines that are neither superseded (their successor chain ends at another
// directory line) nor retired, in directory order.
[[nodiscard]] std::expected<std::vector<Line>, std::string> current_lines(
    const Directory& directory);

// The line every phone tool acts on: the line resolve_line would match, then the retired line
// itself or the end of its successor chain (read again only when there is a chain). Errors:
// those of read_lines and read_ledgers, "supersession points to a missing directory line".
[[nodiscard]] std::expected<std::optional<Line>, std::string> resolve_current(
    const Directory& directory, std::string_view key);

}  // namespace tarnwick
