// The phone's companion tables beside the directory: texts held in the inbox, read cursors,
// subscriptions, delegations and mutes, and the calls table (with pickups and apps, which
// other parts of the phone write). Every operation opens the tables it needs and closes them
// before returning; errors are the store's error name ("QRM_E_IO", ...).
//
// Reading is the acknowledgement: a line's read cursor is the read_seq of its last live cursor
// row and only moves forward. Whether a held text would be pushed into the recipient seat's
// context depends on what the recipient hears (hears()); this program only reports it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/directory.h"
#include "tarnwick/line.h"

namespace tarnwick {

struct PhoneTables {
  std::string inbox;    // "-inbox.qrm"
  std::string cursors;  // "-cursors.qrm"
  std::string subs;     // "-subs.qrm"
  std::string deleg;    // "-deleg.qrm"
  std::string mutes;    // "-mutes.qrm"
  std::string apps;     // "-apps.qrm"
  std::string calls;    // "-calls.qrm"
  std::string pickups;  // "-pickups.qrm"
};

// The companion paths of a directory (companion_path with each suffix).
[[nodiscard]] PhoneTables phone_tables_beside(const Directory& directory);

// Creates every missing companion table with its schema and room for 1024 rows; existing files
// are left as they are. A failure is "create {file}: {code}".
[[nodiscard]] std::expected<PhoneTables, std::string> open_phone_tables(const Directory& directory);

struct Text {
  std::string from;
  std::string body;
  std::uint64_t seq = 0;
  Bcid to{};
  std::int64_t sent_at = 0;  // microseconds since the epoch
  bool would_inject = false;
};

// Appends (seq, to, from, body, sent_at) to the inbox and commits; seq is the inbox's record
// count (dead rows included) taken through the writer that appends, so ids are unique per
// appended row and grow with table order.
[[nodiscard]] std::expected<std::uint64_t, std::string> send_text(const PhoneTables& tables,
                                                                  const Bcid& to,
                                                                  std::string_view from,
                                                                  std::string_view body,
                                                                  std::int64_t sent_at);

// The distinct sources the owner subscribes to, sorted by bytes.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> subscriptions_of(
    const PhoneTables& tables, const Bcid& owner);

// The names the line hears: its subscriptions, plus those of every user whose last delegation
// row to it inherits (one level), less the sources it muted.
[[nodiscard]] std::expected<std::set<std::string>, std::string> hears(const PhoneTables& tables,
                                                                      const Bcid& line);

// The texts held for the line, in table order, with would_inject set from hears().
[[nodiscard]] std::expected<std::vector<Text>, std::string> inbox_for(const PhoneTables& tables,
                                                                      const Bcid& line);

// The read_seq of the line's last live cursor row; absent when it has none.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_cursor(
    const PhoneTables& tables, const Bcid& line);

// Appends a cursor row unless the cursor is already at or past to_seq; true when it moved.
// When it would move, the cursor is looked at again under the cursors table's writer lock
// before appending, so two close advances never leave a lower row last (the cursor never moves
// back). No writer is opened when nothing moves.
[[nodiscard]] std::expected<bool, std::string> advance_read_cursor(const PhoneTables& tables,
                                                                   const Bcid& line,
                                                                   std::uint64_t to_seq,
                                                                   std::int64_t at);

enum class InboxMode { kUnread = 0, kWholeHold = 1, kSince = 2 };

struct InboxView {
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> highest_shown;
  std::vector<Text> shown;   // table order
  std::uint64_t held = 0;    // every text to the line
  std::uint64_t unread = 0;  // texts past the cursor (all of them without a cursor)
};

// What the line would be shown; writes nothing (the caller acknowledges with
// advance_read_cursor). `since` is used by kSince only.
[[nodiscard]] std::expected<InboxView, std::string> inbox_view(const PhoneTables& tables,
                                                               const Bcid& line, InboxMode mode,
                                                               std::uint64_t since);

// "{held} held · {unread} unread · cursor {#N|none}".
[[nodiscard]] std::string inbox_summary(const InboxView& view);

// Appends (owner, source) unless the owner already subscribes to it; true when added.
[[nodiscard]] std::expected<bool, std::string> subscribe(const PhoneTables& tables,
                                                         const Bcid& owner,
                                                         std::string_view source);

// Tombstones every live (owner, source) row; returns how many. Opens no writer when none.
[[nodiscard]] std::expected<std::uint64_t, std::string> unsubscribe(const PhoneTables& tables,
                                                                    const Bcid& owner,
                                                                    std::string_view source);

inline constexpr std::string_view kCallNeedsCaller =
    "a call needs a caller: pass --from <name> or bind TARNWICK_FROM";

// Places a call: refused with kCallNeedsCaller when `from` is empty or exactly "anon"; seq is
// the calls table's record count taken through the appending writer.
[[nodiscard]] std::expected<std::uint64_t, std::string> place_call(const PhoneTables& tables,
                                                                   const Bcid& to,
                                                                   std::string_view from,
                                                                   std::string_view body,
                                                                   std::int64_t placed_at);

}  // namespace tarnwick
