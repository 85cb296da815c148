// Texts: sending, the texts held for a line, its read cursor and what an inbox call shows.
#include <algorithm>
#include <span>

#include "chassis/tables.h"
#include "qrm-core/value.h"
#include "tarnwick/phone.h"
#include "tarnwick/phone_rows.h"

namespace tarnwick {
namespace {

namespace inbox_column {
// Cell positions of the inbox table, in the order inbox_fields declares its columns; reordering
// either side without the other reads the wrong cells.
constexpr std::size_t kSeq = 0;
constexpr std::size_t kTo = 1;
constexpr std::size_t kFrom = 2;
constexpr std::size_t kBody = 3;
constexpr std::size_t kSentAt = 4;
}  // namespace inbox_column
namespace cursor_column {
// Cell positions of the cursors table, in the order cursor_fields declares them.
constexpr std::size_t kLine = 0;
constexpr std::size_t kReadSeq = 1;
}  // namespace cursor_column

// With no cursor every text counts as unread. With cursor 4, seq 5 is past it and seq 4 is not.
bool past_cursor(const Text& text, std::optional<std::uint64_t> cursor) {
  return !cursor || text.seq > *cursor;
}

// The read_seq of the line's last live cursor row (the cursors table gains a row each time an
// inbox call moves a cursor, so only the line's own rows are read).
std::expected<std::optional<std::uint64_t>, chassis::StoreError> cursor_in(
    const std::string& cursors, const Bcid& line) {
  std::optional<std::uint64_t> cursor;
  // Each matching row overwrites the value, so the last live row in table order wins. The restart
  // callback clears it so that a rescan over the snapshot starts from nothing.
  auto scanned = rows::visit_live_holding(
      cursors, cursor_column::kLine, line,
      [&](const chassis::RowReader& row) {
        // A row whose read_seq cannot be read leaves the earlier value standing.
        if (auto seq = row.u64(cursor_column::kReadSeq)) cursor = *seq;
      },
      [&] { cursor.reset(); });
  if (!scanned) return std::unexpected(scanned.error());
  return cursor;
}

}  // namespace

std::expected<std::uint64_t, std::string> send_text(const PhoneTables& tables, const Bcid& to,
                                                    std::string_view from, std::string_view body,
                                                    std::int64_t sent_at) {
  // The inbox shares the row-numbered append with the calls table; the returned seq is the new
  // text's id.
  return rows::append_numbered(tables.inbox, to, from, body, sent_at);
}

std::expected<std::vector<Text>, std::string> inbox_for(const PhoneTables& tables,
                                                        const Bcid& line) {
  // Read before the scan so each text's would_inject says whether the line hears its sender; a
  // failure here fails the whole call.
  auto heard = hears(tables, line);
  if (!heard) return std::unexpected(heard.error());
  std::vector<Text> texts;
  // Restart clears the gathered texts so that a rescan over the snapshot does not list any text
  // twice.
  auto scanned = rows::for_each_live_holding(
      tables.inbox, inbox_column::kTo, line,
      [&](const chassis::RowReader& row) {
        Text text;
        text.to = line;
        // Unreadable cells fall back to 0 or empty instead of dropping the text.
        text.seq = row.u64(inbox_column::kSeq).value_or(0);
        text.sent_at = row.i64(inbox_column::kSentAt).value_or(0);
        text.from = row.text(inbox_column::kFrom).value_or("");
        text.body = row.text(inbox_column::kBody).value_or("");
        text.would_inject = heard->contains(text.from);
        texts.push_back(std::move(text));
      },
      [&] { texts.clear(); });
  if (!scanned) return std::unexpected(scanned.error());
  return texts;
}

std::expected<std::optional<std::uint64_t>, std::string> read_cursor(const PhoneTables& tables,
                                                                     const Bcid& line) {
  auto cursor = cursor_in(tables.cursors, line);
  if (!cursor) return std::unexpected(chassis::store_failure(cursor.error()));
  return *cursor;
}

std::expected<bool, std::string> advance_read_cursor(const PhoneTables& tables, const Bcid& line,
                                                     std::uint64_t to_seq, std::int64_t at) {
  // An absent cursor is never at or past anything. Cursor 9 with to_seq 9 writes nothing; to_seq
  // 10 moves it.
  const auto at_or_past = [&](const std::optional<std::uint64_t>& cursor) {
    return cursor && *cursor >= to_seq;
  };
  auto cursor = read_cursor(tables, line);
  if (!cursor) return std::unexpected(cursor.error());
  // This first look holds no lock, so no writer is opened when the cursor already covers to_seq.
  if (at_or_past(*cursor)) return false;

  auto moved = chassis::write_and_commit(
      tables.cursors,
      [&](chassis::TableWriter& writer) -> std::expected<bool, chassis::StoreError> {
        // Looked at again under the writer lock: another process may have moved the cursor
        // past to_seq since the first look, and the last row counts, so appending now would
        // move it back.
        auto again = cursor_in(tables.cursors, line);
        if (!again) return std::unexpected(std::move(again.error()));
        if (at_or_past(*again)) return false;
        // Values go in cursor_fields order: line, read_seq, at.
        const qrm::Value values[] = {qrm::Value::fixed(std::span<const std::uint8_t>(line)),
                                     qrm::Value::number64(to_seq), qrm::Value::signed64(at)};
        if (auto appended = writer.append(values); !appended) {
          return std::unexpected(std::move(appended.error()));
        }
        return true;
      });
  // A false from either look passes through as not moved; only store failures become errors.
  if (!moved) return std::unexpected(chassis::store_failure(moved.error()));
  return *moved;
}

std::expected<InboxView, std::string> inbox_view(const PhoneTables& tables, const Bcid& line,
                                                 InboxMode mode, std::uint64_t since) {
  auto texts = inbox_for(tables, line);
  if (!texts) return std::unexpected(texts.error());
  auto cursor = read_cursor(tables, line);
  if (!cursor) return std::unexpected(cursor.error());

  InboxView view;
  view.cursor = *cursor;
  view.held = texts->size();
  for (Text& text : *texts) {
    // Unread is counted over every text whatever the mode, so the summary always describes the
    // whole hold.
    const bool unread = past_cursor(text, view.cursor);
    if (unread) ++view.unread;
    bool shown = false;
    switch (mode) {
      case InboxMode::kUnread:
        shown = unread;
        break;
      case InboxMode::kWholeHold:
        shown = true;
        break;
      case InboxMode::kSince:
        // The cursor plays no part in this mode: since 3 shows seq 4 and up, read or not.
        shown = text.seq > since;
        break;
    }
    if (!shown) continue;
    // value_or seeds the maximum with the first shown seq; shown seqs 3, 7, 5 give 7.
    view.highest_shown = std::max(view.highest_shown.value_or(text.seq), text.seq);
    view.shown.push_back(std::move(text));
  }
  return view;
}

std::string inbox_summary(const InboxView& view) {
  // A view holding 5 texts, 2 past cursor 3, reads "5 held · 2 unread · cursor #3".
  return std::to_string(view.held) + " held · " + std::to_string(view.unread) +
         " unread · cursor " + (view.cursor ? "#" + std::to_string(*view.cursor) : "none");
}

}  // namespace tarnwick
