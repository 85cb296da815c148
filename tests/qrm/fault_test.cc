// Failing writes and flushes (platform fault injection) at each step of a commit and of a
// growth: the writer reports QRM_E_IO and is broken, and the file still opens at its last
// good commit with every row that commit counts intact.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

class QrmFault : public ::testing::Test {
 protected:
  void TearDown() override { platform::fault::reset(); }

  Tallow create(std::uint64_t capacity) {
    auto writer = create_table(path_, test::heap_schema(), capacity);
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
  }
  static void append(Tallow& writer, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n < to; ++n) {
      const test::HeapRow row(n);
      ASSERT_TRUE(append_row(writer, row.values()).has_value()) << n;
    }
  }
  static void append_named(Tallow& writer, std::uint64_t from, std::uint64_t to,
                           const std::string& name) {
    const std::string code(8, 'c');
    for (std::uint64_t n = from; n < to; ++n) {
      const Value values[] = {Value::number64(n), Value::variable(name), Value::null(),
                              Value::fixed(code)};
      ASSERT_TRUE(append_row(writer, values).has_value()) << n;
    }
  }
  // The table opens, its current commit counts `rows`, and every row holds HeapRow(row).
  void expect_intact(std::uint64_t rows) {
    auto table = open_table(path_);
    ASSERT_TRUE(table.has_value()) << error_name(table.error());
    ASSERT_EQ(table->record_count(), rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      ASSERT_EQ(check_row(*table, r), RowState::kLive) << r;
      ASSERT_TRUE(test::row_matches(*table, r, r)) << r;
    }
    EXPECT_TRUE(open_writer(path_).has_value());
  }

  test::TempDir dir_;
  std::string path_ = dir_.path("f.qrm");
};

TEST_F(QrmFault, FailedCommitLeavesThePreviousCommitReadable) {
  // A commit writes the buffered records, then the heap bytes, flushes, writes the trailer and
  // the block, and flushes again.
  struct Case {
    const char* what;
    bool fail_sync;
    std::uint64_t nth;
    bool new_commit_may_show;  // the block was written, only its flush failed
  };
  const Case cases[] = {
      {"records write", false, 1, false}, {"heap write", false, 2, false},
      {"first flush", true, 1, false},    {"trailer write", false, 3, false},
      {"block write", false, 4, false},   {"second flush", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    {
      Tallow writer = create(64);
      append(writer, 0, 20);
      ASSERT_TRUE(commit(writer).has_value());
      append(writer, 20, 25);  // rows with heap values, buffered until the commit
      if (c.fail_sync) {
        platform::fault::fail_nth_sync(c.nth);
      } else {
        platform::fault::fail_nth_write(c.nth);
      }
      clear_io_cause();
      EXPECT_EQ(commit(writer).error(), Code::kIo);
      EXPECT_EQ(last_io_cause().value_or(platform::OsError{}).code, EIO);  // kept for diagnostics
      platform::fault::reset();
      EXPECT_TRUE(writer.broken());
      EXPECT_EQ(commit(writer).error(), Code::kIo);
      EXPECT_EQ(writer.append(test::HeapRow(25).values()).error(), Code::kIo);
    }
    auto table = open_table(path_);
    ASSERT_TRUE(table.has_value());
    expect_intact(c.new_commit_may_show && table->record_count() == 25 ? 25 : 20);
  }
}

TEST_F(QrmFault, CrashAfterGrowthNeverLeavesTheCommittedHeapOverwritten) {
  // 64 rows of stride 64 fill 0x5000..0x6000; the heap starts at 0x6000 and holds less than a
  // page. Growing to 256 rows moves it past 0x9000, and rows 64.. are written where it was.
  // The commit moves the heap (copy, flush, a commit naming it, flush), then writes the rows
  // (flush, block, flush): whichever flush fails, the table opens at a commit whose heap holds
  // every committed value.
  for (std::uint64_t failing_sync = 1; failing_sync <= 4; ++failing_sync) {
    SCOPED_TRACE("failing flush " + std::to_string(failing_sync));
    std::filesystem::remove(path_);
    {
      Tallow writer = create(64);
      append(writer, 0, 64);
      ASSERT_TRUE(commit(writer).has_value());
      ASSERT_EQ(writer.state().heap_offset, 0x6000u);
      ASSERT_LT(writer.state().heap_len, 0x1000u);
      append(writer, 64, 200);
      platform::fault::fail_nth_sync(failing_sync);
      EXPECT_EQ(commit(writer).error(), Code::kIo);
      platform::fault::reset();
    }
    auto table = open_table(path_);
    ASSERT_TRUE(table.has_value());
    // Once the commit naming the moved heap was flushed, it (or a later one) is current.
    if (failing_sync >= 3) {
      EXPECT_GE(table->commit().heap_offset, 0x9000u);
    }
    // Only the last flush fails after the final block was written.
    expect_intact(failing_sync == 4 && table->record_count() == 200 ? 200 : 64);
  }
}

TEST_F(QrmFault, GrowthNeverPlacesTheNewHeapOverTheOldOne) {
  // 64 rows with 100-byte values: the heap (7 KiB) reaches past where doubling the row space
  // would put the new heap (0x7000), so the new heap goes after the old one.
  const std::string name(100, 'v');
  {
    Tallow writer = create(64);
    append_named(writer, 0, 64, name);
    ASSERT_TRUE(commit(writer).has_value());
    ASSERT_GT(writer.state().heap_offset + writer.state().heap_len, 0x7000u);
    // The flush after copying the heap fails: the old commit stays current.
    append_named(writer, 64, 65, name);
    platform::fault::fail_nth_sync(1);
    EXPECT_EQ(commit(writer).error(), Code::kIo);
    EXPECT_TRUE(writer.broken());
  }
  auto table = open_table(path_);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->record_count(), 64u);
  ASSERT_EQ(table->commit().heap_offset, 0x6000u);
  for (std::uint64_t r = 0; r < 64; ++r) ASSERT_EQ(read_cell(*table, r, 1)->text(), name) << r;

  // Without a fault the growth completes and every row, old and new, reads back.
  auto writer = open_writer(path_);
  ASSERT_TRUE(writer.has_value());
  append_named(*writer, 64, 130, name);
  ASSERT_TRUE(commit(*writer).has_value());
  table = open_table(path_);
  ASSERT_EQ(table->record_count(), 130u);
  EXPECT_GE(table->commit().heap_offset, 0x6000u + table->commit().heap_len);
  for (std::uint64_t r = 0; r < 130; ++r) ASSERT_EQ(read_cell(*table, r, 1)->text(), name) << r;
}

TEST_F(QrmFault, FailedCommitOfABulkLoadLeavesTheLastCommitReadable) {
  // Nothing committed lives in the heap of a new table, so growth keeps its values in memory
  // and the commit writes them once, past the grown record space: the heap, then the records,
  // a flush, the trailer and the block, a flush. Rows 0..1 are committed without heap values.
  struct Case {
    const char* what;
    bool fail_sync;
    std::uint64_t nth;
  };
  const Case cases[] = {{"heap write", false, 1},
                        {"records write", false, 2},
                        {"first flush", true, 1},
                        {"block write", false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    {
      Tallow writer = create(4);
      append(writer, 0, 2);
      ASSERT_TRUE(commit(writer).has_value());
      ASSERT_EQ(writer.state().heap_len, 0u);
      append(writer, 2, 300);  // rows 13.. have heap values
      if (c.fail_sync) {
        platform::fault::fail_nth_sync(c.nth);
      } else {
        platform::fault::fail_nth_write(c.nth);
      }
      EXPECT_EQ(commit(writer).error(), Code::kIo);
      platform::fault::reset();
      EXPECT_TRUE(writer.broken());
    }
    expect_intact(2);
    {
      // The table goes on from its last commit.
      auto writer = open_writer(path_);
      ASSERT_TRUE(writer.has_value());
      append(*writer, 2, 300);
      ASSERT_TRUE(commit(*writer).has_value());
    }
    expect_intact(300);
  }
}

TEST_F(QrmFault, FailedAppendWriteIsReportedAndTheWriterKeepsItsCommit) {
  Tallow writer = create(4);
  append(writer, 0, 2);
  ASSERT_TRUE(commit(writer).has_value());
  platform::fault::fail_nth_write(1);  // the tombstone's state word
  EXPECT_EQ(tombstone_row(writer, 0).error(), Code::kIo);
  platform::fault::reset();
  ASSERT_EQ(tombstone_row(writer, 0), 0u);
  ASSERT_TRUE(commit(writer).has_value());
  auto table = open_table(path_);
  EXPECT_EQ(check_row(*table, 0), RowState::kTombstoned);
  EXPECT_EQ(table->commit().live_count, 1u);
}

}  // namespace
}  // namespace qrm
