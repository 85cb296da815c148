// The calls ledger: calls.qrm in the chassis root, one row per tools/call, admitted or refused.
//
// The row number bill_call returns is what the witness line shows after "calls.qrm"; the rows
// carrying a capability's hash are what the capability gates count. The table only grows.
//
// Every call opens the table for the one operation and closes it before returning, so rows
// other processes commit are seen at the next call; a LedgerHold alone keeps the writer open,
// across one tools/call. The store admits one writer per file at a time: a bill_call that
// overlaps another writer (another seat's server, the door, a held call) fails at once with
// the store's error, and the caller answers the call as "unbilled". A gated call instead waits
// a bounded time for the writer (LedgerHold::take) and is refused when it cannot have it.
// Callable from any thread; calls on one chassis are serialised by the caller's thread model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/tables.h"
#include "qrm-core/schema.h"
#include "tarnwick-mcp/access/presented_line.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kLedgerFile = "calls.qrm";
inline constexpr std::uint64_t kLedgerInitialRows = 4096;
// Arguments are stored cut to this many characters (Unicode scalar values, not bytes).
inline constexpr std::size_t kLedgerArgsCharacters = 2000;

// The seventeen fields of calls.qrm in schema order; the sixteen-field layout of earlier
// builds is this without `peer`.
std::span<const qrm::FieldSpec> ledger_fields();

// What one billed call leaves in the ledger, besides what the presented line gives (the
// capability hash as orient_hash, the door's peer address).
struct BilledCall {
  std::string_view tool;            // verb: the tool name as called
  std::string_view arguments_json;  // compact JSON; cut to kLedgerArgsCharacters
  std::string_view verdict;         // "plan:{plan}" or "refused:{refusal text}"
  bool ok = false;                  // status "ok" / "err"
  std::int64_t exit_code = 1;
  std::string_view result_text;  // hashed into result_sha256
  std::int64_t started_us = 0;   // platform::monotonic_us() when the call began
};

// Appends the call's row to the chassis's calls.qrm (created, or migrated from the sixteen-field
// layout, as needed) and commits it; returns the row number. Failures are texts: "create
// calls.qrm: {code}", "calls.qrm supersede: {error}", or "{path}: {code}" from the store.
// Makes one attempt at the writer: an ungated call is never delayed by another's billing.
[[nodiscard]] std::expected<std::uint64_t, std::string> bill_call(const PresentedLine& line,
                                                                  const BilledCall& call);

// How long a gated call waits for another writer of calls.qrm to let go. Other writers hold it
// for one append (or one gated call), so a longer wait means a stuck or very busy writer.
inline constexpr std::chrono::milliseconds kGatedLedgerWait{2000};

// calls.qrm's writer, held from before a gated call counts its capability's rows until after
// its own row is committed. Single use and the ceilings are checked by counting rows and
// consumed by appending one; under one hold nobody can bill in between, in this process or
// another, so two seats presenting one single-use capability never both run. The price: while
// the hold lives (the handler runs under it) every other writer of calls.qrm is kept out. The
// writer is let go when the hold is dropped.
class LedgerHold {
 public:
  // Opens the writer (creating calls.qrm, or migrating a sixteen-field ledger, first), waiting
  // up to `wait` for another writer to let go. Failures are the texts of bill_call.
  [[nodiscard]] static std::expected<LedgerHold, std::string> take(std::chrono::milliseconds wait);

  // bill_call through the held writer: appends the row and commits it. A failure leaves the
  // ledger at its last commit and the hold unable to bill again.
  [[nodiscard]] std::expected<std::uint64_t, std::string> bill(const PresentedLine& line,
                                                               const BilledCall& call);

 private:
  explicit LedgerHold(chassis::TableWriter writer) : writer_(std::move(writer)) {}
  chassis::TableWriter writer_;
};

// The number of rows whose orient_hash is the capability hash (64 hexadecimal digits) and whose
// called_at is at or after `since` (microseconds since 1970). Rows with a null orient_hash
// never count; a hash that is not 64 hexadecimal digits counts nothing; a table that cannot be
// opened counts 0.
std::uint64_t count_billed(std::string_view hash_hex, std::int64_t since);

// The called_at of the rows billed to the capability hash at or after `since`, newest row
// first, at most `enough` of them: the gates of one call count all their windows from it,
// under the call's LedgerHold. Same rules as count_billed. Only the capability's rows of the
// window are read, so its cost follows the capability's recent calls, not the ledger's size.
std::vector<std::int64_t> billed_times(
    std::string_view hash_hex, std::int64_t since,
    std::size_t enough = std::numeric_limits<std::size_t>::max());

}  // namespace tarnwick_mcp
