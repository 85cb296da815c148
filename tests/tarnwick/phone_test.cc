/*
 * Exercises the phone's companion tables kept beside a directory: the inbox of texts, read
 * cursors, subscriptions, delegations, mutes and calls. A fixture opens the directory and its
 * tables. Its helpers record any failure and fall back to a default value, so the checks after a
 * failure still run. The tests cover how seqs are numbered, the unread view and the cursor that
 * only moves forward, and hearing through subscriptions, one level of delegation and mutes. They
 * also cover writes that meet another writer, reads of tables that do not exist, and ids and
 * cursor order under competing threads.
 */
#include "tarnwick/phone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "tests/tarnwick/directory_fixture.h"

namespace tarnwick {
namespace {

// Byte 0 carries n and byte 15 is fixed, so kLine and kOther differ only in their first byte.
Bcid id(std::uint8_t n) {
  Bcid b{};
  b[0] = n;
  b[15] = 0xA5;
  return b;
}

const Bcid kLine = id(1);
const Bcid kOther = id(2);

std::vector<std::uint64_t> seqs_of(const std::vector<Text>& texts) {
  std::vector<std::uint64_t> out;
  for (const Text& t : texts) out.push_back(t.seq);
  return out;
}

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "(no error)" : result.error();
}

// Half-open: range(6, 12) gives 6, 7, 8, 9, 10, 11. from must not exceed to, or the unsigned size
// wraps.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

class PhoneTest : public testing::DirectoryTest {
 protected:
  // If opening the tables fails, the expectation records it and the paths beside the directory are
  // used anyway, so each test goes on and reports its own failures.
  PhoneTest() : directory_(open()) {
    auto tables = open_phone_tables(directory_);
    EXPECT_TRUE(tables.has_value()) << tables.error();
    tables_ = tables.value_or(phone_tables_beside(directory_));
  }

  // Every text sent through this helper carries sent_at 1000. A failed send returns all-ones,
  // which no expected seq matches.
  std::uint64_t send(const Bcid& to, std::string_view from, std::string_view body = "hi") {
    auto seq = send_text(tables_, to, from, body, 1000);
    EXPECT_TRUE(seq.has_value()) << seq.error();
    return seq.value_or(~0ull);
  }

  // Rows of the tables this program only reads, as the phone's other verbs write them.
  void append(const std::string& path, std::span<const qrm::Value> values) {
    // The row is committed before returning, so the verbs under test see it on their next read.
    auto writer = qrm::open_writer(path);
    ASSERT_TRUE(writer.has_value()) << qrm::error_name(writer.error());
    ASSERT_TRUE(qrm::append_row(*writer, values).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  // Cells go in the deleg table's column order: user, agent, inherit.
  void delegate(const Bcid& user, const Bcid& agent, bool inherit) {
    const qrm::Value values[] = {qrm::Value::fixed(user), qrm::Value::fixed(agent),
                                 qrm::Value::boolean(inherit)};
    append(tables_.deleg, values);
  }
  void mute(const Bcid& agent, std::string_view source) {
    const qrm::Value values[] = {qrm::Value::fixed(agent), qrm::Value::variable(source)};
    append(tables_.mutes, values);
  }
  void subscription_row(const Bcid& owner, std::string_view source) {
    const qrm::Value values[] = {qrm::Value::fixed(owner), qrm::Value::variable(source)};
    append(tables_.subs, values);
  }

  std::set<std::string> heard_by(const Bcid& line) {
    auto heard = hears(tables_, line);
    EXPECT_TRUE(heard.has_value()) << heard.error();
    return heard.value_or(std::set<std::string>{"(failed)"});
  }

  InboxView view(const Bcid& line, InboxMode mode, std::uint64_t since = 0) {
    auto v = inbox_view(tables_, line, mode, since);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or(InboxView{});
  }

  std::optional<std::uint64_t> cursor_of(const Bcid& line) {
    auto cursor = read_cursor(tables_, line);
    EXPECT_TRUE(cursor.has_value()) << cursor.error();
    return cursor.value_or(std::nullopt);
  }

  // Every row's 8-byte cell at position, dead rows included, in table order.
  static std::vector<std::uint64_t> u64_column(const std::string& path, std::size_t position) {
    std::vector<std::uint64_t> out;
    auto table = qrm::open_table(path);
    EXPECT_TRUE(table.has_value());
    if (!table) return out;
    for (std::uint64_t row = 0; row < table->record_count(); ++row) {
      auto cell = qrm::read_cell(*table, row, position);
      std::uint64_t n = 0;
      // A null cell or one of another width reads as 0. The copy keeps the host's byte order.
      if (cell && cell->bytes.size() == 8) std::memcpy(&n, cell->bytes.data(), 8);
      out.push_back(n);
    }
    return out;
  }

  Directory directory_;
  PhoneTables tables_;
};

TEST_F(PhoneTest, CompanionTablesAreCreatedOnceWithTheirColumns) {
  // Column names in table order, read back through the store's own field list.
  const std::pair<std::string, std::vector<std::string>> expected[] = {
      {tables_.inbox, {"seq", "to", "from", "body", "sent_at"}},
      {tables_.cursors, {"line", "read_seq", "at"}},
      {tables_.subs, {"owner", "source"}},
      {tables_.deleg, {"user", "agent", "inherit"}},
      {tables_.mutes, {"agent", "source"}},
      {tables_.apps, {"owner", "app", "command"}},
      {tables_.calls, {"seq", "to", "from", "body", "placed_at"}},
      {tables_.pickups, {"seq", "by", "picked_up_at"}},
  };
  for (const auto& [path, columns] : expected) {
    auto table = qrm::open_table(path);
    ASSERT_TRUE(table.has_value()) << path;
    std::vector<std::string> names;
    for (const auto& field : table->fields()) names.emplace_back(field.name);
    EXPECT_EQ(names, columns) << path;
  }
  EXPECT_EQ(tables_.inbox, file("tarnwick-inbox.qrm"));

  // Opening again once a row exists must neither recreate nor empty the inbox.
  send(kLine, "s");
  ASSERT_TRUE(open_phone_tables(directory_).has_value());
  EXPECT_EQ(row_count(tables_.inbox), 1u);

  // The directory's folder is absent, so no table can be created, and the error names the inbox
  // file with the store's code.
  auto failed = open_phone_tables(Directory{file("absent/tarnwick.qrm")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "create tarnwick-inbox.qrm: QRM_E_IO");
}

// Seqs count every inbox row, dead ones included. Tombstoning row 1 therefore frees no id, and the
// next send still gets 2.
TEST_F(PhoneTest, TextIdsCountEveryRowOfTheInboxDeadOnesIncluded) {
  EXPECT_EQ(send(kLine, "s", "first"), 0u);
  EXPECT_EQ(send(kOther, "s"), 1u);
  {
    auto writer = qrm::open_writer(tables_.inbox);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(qrm::tombstone_row(*writer, 1).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  EXPECT_EQ(send(kOther, "s"), 2u);
  // Newline, CRLF and a trailing space must come back byte for byte.
  EXPECT_EQ(send(kLine, "t", "two\nlines\r\nkept "), 3u);

  // Only texts addressed to kLine, in seq order.
  auto texts = inbox_for(tables_, kLine);
  ASSERT_TRUE(texts.has_value()) << texts.error();
  ASSERT_EQ(texts->size(), 2u);
  const Text& last = (*texts)[1];
  EXPECT_EQ(seqs_of(*texts), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(last.from, "t");
  EXPECT_EQ(last.body, "two\nlines\r\nkept ");
  EXPECT_EQ(last.to, kLine);
  EXPECT_EQ(last.sent_at, 1000);
  auto others = inbox_for(tables_, kOther);
  ASSERT_TRUE(others.has_value());
  EXPECT_EQ(seqs_of(*others), (std::vector<std::uint64_t>{2}));  // the dead row is not held
}

TEST_F(PhoneTest, ReadingMovesTheCursorToTheHighestShownAndOnlyForward) {
  // Seqs 0 to 7, of which only 3 and 7 go to kLine. With no cursor, every held text counts as
  // unread.
  for (int i = 0; i < 8; ++i) send(i == 3 || i == 7 ? kLine : kOther, "s");

  InboxView first = view(kLine, InboxMode::kUnread);
  EXPECT_FALSE(first.cursor.has_value());
  EXPECT_EQ(seqs_of(first.shown), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(first.highest_shown, 7u);
  EXPECT_EQ(first.unread, 2u);
  EXPECT_EQ(first.held, 2u);
  // Moving from no cursor to 7 returns true.
  EXPECT_EQ(advance_read_cursor(tables_, kLine, 7, 5), true);

  InboxView after = view(kLine, InboxMode::kUnread);
  EXPECT_EQ(after.cursor, 7u);
  EXPECT_EQ(after.unread, 0u);
  EXPECT_TRUE(after.shown.empty());
  EXPECT_FALSE(after.highest_shown.has_value());
  // The new text gets seq 8, above the cursor, so it alone counts as unread.
  EXPECT_EQ(send(kLine, "s"), 8u);
  EXPECT_EQ(view(kLine, InboxMode::kUnread).unread, 1u);

  // Behind or at the cursor nothing moves and nothing is written.
  const std::uint64_t rows = row_count(tables_.cursors);
  // 5 is behind the cursor and 7 equals it. Both return false and append no cursor row.
  EXPECT_EQ(advance_read_cursor(tables_, kLine, 5, 6), false);
  EXPECT_EQ(advance_read_cursor(tables_, kLine, 7, 6), false);
  EXPECT_EQ(row_count(tables_.cursors), rows);
  EXPECT_EQ(cursor_of(kLine), 7u);
  // A line that never advanced has no cursor row and reads back as nullopt.
  EXPECT_FALSE(cursor_of(kOther).has_value());
}

// Twelve texts, seqs 0 to 11, with the cursor at 10. Unread shows only 11. since is exclusive, so
// since 5 shows 6 to 11 and since 11 shows nothing. held stays 12 and unread stays 1 whatever the
// mode.
TEST_F(PhoneTest, ModesChooseWhatIsShownAndTheCountsIgnoreTheMode) {
  for (int i = 0; i < 12; ++i) send(kLine, "s");
  ASSERT_EQ(advance_read_cursor(tables_, kLine, 10, 1), true);
  struct Case {
    InboxMode mode;
    std::uint64_t since;
    std::vector<std::uint64_t> shown;
  } cases[] = {
      {InboxMode::kUnread, 0, {11}},
      {InboxMode::kWholeHold, 0, range(0, 12)},
      {InboxMode::kSince, 5, range(6, 12)},  // the cursor plays no part
      {InboxMode::kSince, 11, {}},
  };
  for (const Case& c : cases) {
    const InboxView v = view(kLine, c.mode, c.since);
    EXPECT_EQ(seqs_of(v.shown), c.shown) << int(c.mode) << " " << c.since;
    EXPECT_EQ(v.held, 12u);
    EXPECT_EQ(v.unread, 1u);
    EXPECT_EQ(v.cursor, 10u);
  }
}

// The cursor may sit above every held seq: it is set to 7 while only 0 to 5 exist. Showing the
// whole hold then offers 5, which is behind the cursor, so nothing moves.
TEST_F(PhoneTest, TheWholeHoldBehindTheCursorLeavesItWhereItIs) {
  for (int i = 0; i < 6; ++i) send(kLine, "s");
  ASSERT_EQ(advance_read_cursor(tables_, kLine, 7, 1), true);
  const InboxView whole = view(kLine, InboxMode::kWholeHold);
  EXPECT_EQ(whole.shown.size(), 6u);
  ASSERT_EQ(whole.highest_shown, 5u);
  EXPECT_EQ(advance_read_cursor(tables_, kLine, *whole.highest_shown, 2), false);
  EXPECT_EQ(cursor_of(kLine), 7u);
}

// Fields are joined by " · ", and a view with no cursor prints "none".
TEST(InboxSummary, CountsAndCursor) {
  InboxView seen;
  seen.held = 3;
  seen.unread = 1;
  seen.cursor = 7;
  EXPECT_EQ(inbox_summary(seen), "3 held · 1 unread · cursor #7");
  EXPECT_EQ(inbox_summary(InboxView{}), "0 held · 0 unread · cursor none");
}

// subscribe returns true only when it adds a row, and unsubscribe returns how many rows it
// removed.
TEST_F(PhoneTest, SubscribingIsIdempotentAndUnsubscribingRemovesEveryMatchingRow) {
  EXPECT_EQ(subscribe(tables_, kLine, "alice"), true);
  EXPECT_EQ(subscribe(tables_, kLine, "alice"), false);
  EXPECT_EQ(row_count(tables_.subs), 1u);
  EXPECT_EQ(unsubscribe(tables_, kLine, "alice"), 1u);
  {
    // With nothing to remove no writer is opened, so another process's writer is no obstacle.
    auto held = qrm::open_writer(tables_.subs);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(unsubscribe(tables_, kLine, "alice"), 0u);
  }
  // Subscribing again appends a new row. row_count reads 2 because it counts the removed row as
  // well as the new one.
  EXPECT_EQ(subscribe(tables_, kLine, "alice"), true);
  EXPECT_EQ(row_count(tables_.subs), 2u);

  // Rows two close subscribes may both have written; sources compare byte for byte.
  subscription_row(kLine, "b");
  subscription_row(kLine, "B");
  subscription_row(kLine, "b");
  subscription_row(kOther, "zed");
  // Sources come back sorted byte-wise with duplicates merged. "B" sorts before "alice" because
  // upper-case letters come first in ASCII.
  EXPECT_EQ(subscriptions_of(tables_, kLine), (std::vector<std::string>{"B", "alice", "b"}));
  // Both "b" rows go and "B" stays, since sources match exactly.
  EXPECT_EQ(unsubscribe(tables_, kLine, "b"), 2u);
  EXPECT_EQ(subscriptions_of(tables_, kLine), (std::vector<std::string>{"B", "alice"}));
  EXPECT_EQ(subscriptions_of(tables_, kOther), (std::vector<std::string>{"zed"}));
}

// An agent hears its own subscriptions plus those of each user who delegated to it with inherit
// set, minus its own mutes. A text is flagged would_inject when its sender is heard. Only "S" is
// heard here, so the text from "s" is never flagged.
TEST_F(PhoneTest, HearingFollowsSubscriptionsOneLevelOfInheritanceAndMutes) {
  const Bcid user = id(10), agent = id(11), grand = id(12);
  send(agent, "S", "from S");
  send(agent, "s", "from lower-case s");
  const auto injecting = [&] {
    std::vector<std::string> out;
    auto texts = inbox_for(tables_, agent);
    EXPECT_TRUE(texts.has_value());
    for (const Text& t : texts.value_or(std::vector<Text>{})) {
      if (t.would_inject) out.push_back(t.from);
    }
    return out;
  };
  using Names = std::set<std::string>;

  EXPECT_EQ(heard_by(agent), Names{});
  ASSERT_TRUE(subscribe(tables_, user, "S").has_value());
  delegate(user, agent, true);
  EXPECT_EQ(heard_by(agent), Names{"S"});
  EXPECT_EQ(injecting(), std::vector<std::string>{"S"});

  // The user's own inheritance is not followed further.
  ASSERT_TRUE(subscribe(tables_, grand, "T").has_value());
  delegate(grand, user, true);
  // The user hears its own S and the T inherited from grand, while the agent still hears only S.
  EXPECT_EQ(heard_by(user), (Names{"S", "T"}));
  EXPECT_EQ(heard_by(agent), Names{"S"});

  delegate(user, agent, false);  // the later row for the same user replaces the earlier
  EXPECT_EQ(heard_by(agent), Names{});
  EXPECT_TRUE(injecting().empty());

  delegate(user, agent, true);
  ASSERT_TRUE(subscribe(tables_, agent, "S").has_value());
  ASSERT_TRUE(subscribe(tables_, agent, "U").has_value());
  mute(agent, "S");
  mute(kOther, "U");  // another line's mute changes nothing here
  // The agent's own mute drops S and leaves U. No text came from U, so none injects.
  EXPECT_EQ(heard_by(agent), Names{"U"});
  EXPECT_TRUE(injecting().empty());
}

// place_call refuses the callers "anon" and "" with kCallNeedsCaller, but takes "Anon" and "anon "
// as given. Call seqs count the calls table only, so the two texts sent first leave the first call
// at 0.
TEST_F(PhoneTest, CallsNeedACallerAndCountTheirOwnRows) {
  send(kLine, "s");
  send(kLine, "s");
  struct Case {
    const char* from;
    const char* body;
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {"anon", "x", std::nullopt}, {"", "x", std::nullopt}, {"Anon", "x", 0}, {"bob", "", 1},
      {"anon ", "why", 2},
  };
  for (const Case& c : cases) {
    auto placed = place_call(tables_, kLine, c.from, c.body, 77);
    if (c.seq) {
      EXPECT_EQ(placed, *c.seq) << c.from;
    } else {
      EXPECT_EQ(placed, std::unexpected(std::string(kCallNeedsCaller))) << c.from;
    }
  }
  // In the calls table, column 0 is seq, 2 the caller, 3 the body and 4 placed_at. Column 4 holds
  // the 77 passed to every call.
  EXPECT_EQ(u64_column(tables_.calls, 0), (std::vector<std::uint64_t>{0, 1, 2}));
  auto table = qrm::open_table(tables_.calls);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(qrm::read_cell(*table, 1, 2)->text(), "bob");
  EXPECT_EQ(qrm::read_cell(*table, 1, 3)->text(), "");
  EXPECT_EQ(u64_column(tables_.calls, 4), (std::vector<std::uint64_t>{77, 77, 77}));
}

// While writers are held open on four tables, each write verb fails with QRM_E_IO. Once they are
// released, the tables hold only what was there before.
TEST_F(PhoneTest, WritesMeetingAnotherWriterReportTheStoreErrorAndWriteNothing) {
  send(kLine, "s");
  ASSERT_EQ(subscribe(tables_, kLine, "s"), true);
  // The cursor can be set to 3 even though only seq 0 exists.
  ASSERT_EQ(advance_read_cursor(tables_, kLine, 3, 1), true);
  const std::string io = "QRM_E_IO";
  std::vector<qrm::Tallow> held;
  for (const std::string* path :
       {&tables_.inbox, &tables_.calls, &tables_.subs, &tables_.cursors}) {
    auto writer = qrm::open_writer(*path);
    ASSERT_TRUE(writer.has_value());
    held.push_back(std::move(*writer));
  }
  EXPECT_EQ(send_text(tables_, kLine, "s", "b", 1), std::unexpected(io));
  EXPECT_EQ(place_call(tables_, kLine, "s", "b", 1), std::unexpected(io));
  EXPECT_EQ(subscribe(tables_, kLine, "t"), std::unexpected(io));
  EXPECT_EQ(unsubscribe(tables_, kLine, "s"), std::unexpected(io));
  EXPECT_EQ(advance_read_cursor(tables_, kLine, 4, 1), std::unexpected(io));
  EXPECT_EQ(advance_read_cursor(tables_, kLine, 3, 1), false);  // no move needs no writer
  held.clear();
  EXPECT_EQ(row_count(tables_.inbox), 1u);
  EXPECT_EQ(row_count(tables_.calls), 0u);
  EXPECT_EQ(subscriptions_of(tables_, kLine), (std::vector<std::string>{"s"}));
  EXPECT_EQ(cursor_of(kLine), 3u);
}

// These paths name tables that were never created, so every read, and every write that must first
// count rows, reports QRM_E_IO.
TEST_F(PhoneTest, ReadsOfMissingTablesReportTheStoreError) {
  const PhoneTables missing = phone_tables_beside(Directory{file("absent.qrm")});
  const std::string io = "QRM_E_IO";
  EXPECT_EQ(error_of(inbox_for(missing, kLine)), io);
  EXPECT_EQ(error_of(inbox_view(missing, kLine, InboxMode::kUnread, 0)), io);
  EXPECT_EQ(error_of(read_cursor(missing, kLine)), io);
  EXPECT_EQ(error_of(hears(missing, kLine)), io);
  EXPECT_EQ(error_of(subscriptions_of(missing, kLine)), io);
  EXPECT_EQ(error_of(send_text(missing, kLine, "s", "b", 1)), io);
  EXPECT_EQ(error_of(place_call(missing, kLine, "s", "b", 1)), io);

  // Hearing needs the delegations and mutes as much as the subscriptions.
  PhoneTables no_mutes = tables_;
  no_mutes.mutes = missing.mutes;
  EXPECT_EQ(error_of(hears(no_mutes, kLine)), io);
  PhoneTables no_delegations = tables_;
  no_delegations.deleg = missing.deleg;
  EXPECT_EQ(error_of(inbox_for(no_delegations, kLine)), io);
}

// Appenders racing from several threads, each with its own writer attempt: every append lands
// with an id of its own, in table order, or reports the store's error.
TEST_F(PhoneTest, ConcurrentSendersGetDistinctIdsInTableOrder) {
  using Append = std::function<std::expected<std::uint64_t, std::string>(int)>;
  // Each entry pairs a table with a verb that appends to it. n becomes part of the sender and the
  // timestamp.
  const std::pair<std::string, Append> tables[] = {
      {tables_.inbox,
       [&](int n) { return send_text(tables_, kLine, "s" + std::to_string(n), "b", n); }},
      {tables_.calls,
       [&](int n) { return place_call(tables_, kLine, "c" + std::to_string(n), "b", n); }},
  };
  for (const auto& [path, append_one] : tables) {
    SCOPED_TRACE(path);
    std::mutex mutex;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    // A refused attempt is tried again at once, so that appends keep landing right after
    // another thread's commit, where a count taken apart from the append would be stale.
    for (int t = 0; t < 6; ++t) {
      // Each of six threads stops after four landed appends or 200000 attempts. The lock is taken
      // only after the append returns, so the appends themselves run concurrently.
      threads.emplace_back([&, t] {
        int landed = 0;
        for (int attempt = 0; landed < 4 && attempt < 200000; ++attempt) {
          auto seq = append_one(t * 10000 + attempt);
          std::lock_guard lock(mutex);
          if (seq) {
            ids.push_back(*seq);
            ++landed;
          } else {
            errors.push_back(seq.error());
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_FALSE(ids.empty());
    for (const std::string& error : errors) EXPECT_EQ(error, "QRM_E_IO");
    std::sort(ids.begin(), ids.end());
    // Sorted ids must be exactly 0 to count-1. Column 0 read in table order must match, so each id
    // also equals its row's position.
    EXPECT_EQ(ids, range(0, ids.size()));  // distinct, none lost, no gaps
    EXPECT_EQ(u64_column(path, 0), range(0, ids.size()));
  }
}

// Thread t asks for i*6+t, for i from 0 to 24, so the targets of the threads interleave up to 149.
// Both true and false end the retries, and only an error is tried again.
TEST_F(PhoneTest, ConcurrentAdvancesNeverMoveTheCursorBack) {
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each step is tried until it is decided, so that advances keep meeting one another.
      for (std::uint64_t i = 0; i < 25; ++i) {
        for (int attempt = 0; attempt < 5000; ++attempt) {
          auto moved = advance_read_cursor(tables_, kLine, i * 6 + t, 1);
          if (moved) break;
          EXPECT_EQ(moved.error(), "QRM_E_IO");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Column 1 holds read_seq for every cursor row written. adjacent_find with greater_equal finds
  // the first pair that does not rise, so end() means each row is above the one before it.
  const std::vector<std::uint64_t> steps = u64_column(tables_.cursors, 1);
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(std::adjacent_find(steps.begin(), steps.end(), std::greater_equal<>()) == steps.end())
      << ::testing::PrintToString(steps);
  // The cursor read back is the last row written.
  EXPECT_EQ(cursor_of(kLine), steps.back());
}

}  // namespace
}  // namespace tarnwick
