// A writer reopened in the same process resumes from what the last writer of the table left,
// and must end up exactly where the full check of every row would: the same live rows, the
// same leaves, and a trailer digest equal to table_digest of the file it commits. Other
// processes change the table in between (appends, tombstones committed or left uncommitted by
// a writer that died, damage, another history of the file at the same path).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/process.h"
#include "qrm-core/mero.h"
#include "qrm-core/record.h"
#include "qrm-core/write.h"
#include "qrm-core/writer_memory.h"
#include "tests/qrm/test_util.h"
#include "tests/support/child_environment.h"

namespace qrm {
namespace {

// Large enough for the writer's leaf list to be remembered between writers.
constexpr std::uint64_t kRows = 600;

class QrmReopen : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_checked_tables();
    auto writer = create_table(path_, test::heap_schema(), 64);
    ASSERT_TRUE(writer.has_value());
    append(*writer, 0, kRows);
    ASSERT_TRUE(commit(*writer).has_value());
  }  // the writer is dropped: its leaf list stays with this process
  void TearDown() override { forget_checked_tables(); }

  static void append(Tallow& writer, std::uint64_t from, std::uint64_t to,
                     std::uint64_t shift = 0) {
    for (std::uint64_t n = from; n < to; ++n) {
      const test::HeapRow row(n + shift);
      ASSERT_TRUE(append_row(writer, row.values()).has_value()) << n;
    }
  }

  // Runs `qrm_test_child extend` on the table in another process; returns its report line.
  std::string in_other_process(std::uint64_t rows, std::uint64_t shift, bool commit,
                               std::vector<std::uint64_t> tombstones = {}) {
    platform::SpawnOptions options = test_support::clean_child(
        QRM_TEST_CHILD,
        {"extend", path_, std::to_string(rows), std::to_string(shift), commit ? "1" : "0"});
    for (std::uint64_t row : tombstones) options.args.push_back(std::to_string(row));
    options.pipe_stdin = false;
    auto run = platform::run_to_end(options, "", std::chrono::seconds(60));
    EXPECT_TRUE(run.has_value());
    if (!run) return "";
    return run->out;
  }

  // Commits one more row through a writer opened now, then checks what the design promises
  // of that commit: the trailer holds table_digest of the reopened file, and live_count counts
  // its LIVE rows. Returns the writer's state right after it opened.
  CommitBlock commit_one_and_check() {
    CommitBlock opened;
    {
      auto writer = open_writer(path_);
      EXPECT_TRUE(writer.has_value()) << error_name(writer.error());
      if (!writer) return opened;
      opened = writer->state();
      append(*writer, opened.record_count, opened.record_count + 1);
      EXPECT_TRUE(commit(*writer).has_value());
    }
    auto table = open_table(path_);
    EXPECT_TRUE(table.has_value());
    if (!table) return opened;
    auto digest = table_digest(*table);
    EXPECT_TRUE(digest.has_value());
    const auto trailer = decode_trailer(
        table->image().subspan(table->commit_slot() + layout::kTrailerGap, layout::kTrailerSize));
    EXPECT_TRUE(trailer.has_value());
    if (!digest || !trailer) return opened;
    EXPECT_EQ(trailer->digest, digest->digest);
    EXPECT_EQ(trailer->live_count, digest->live_count);
    EXPECT_EQ(table->commit().live_count, digest->live_count);
    return opened;
  }

  std::size_t record_at(std::uint64_t row) const {
    const std::vector<std::uint8_t> image = test::read_bytes(path_);
    return 0x5000 + row * test::le(image, 48, 4);
  }
  void patch(std::uint64_t row, std::size_t at, int width, std::uint64_t value) {
    std::vector<std::uint8_t> image = test::read_bytes(path_);
    test::put_le(image, record_at(row) + at, width, value);
    test::write_bytes(path_, image);
  }

  test::TempDir dir_;
  std::string path_ = dir_.path("r.qrm");
};

TEST_F(QrmReopen, OtherProcessesAppendsAndTombstonesAreTakenOver) {
  std::uint64_t resumed = resumed_writers();
  // Committed by another process: 50 new rows, one of them tombstoned before its commit.
  EXPECT_EQ(in_other_process(50, 0, true), "D 650 650\n");
  EXPECT_EQ(in_other_process(0, 0, true, {640}), "D 650 649\n");
  CommitBlock opened = commit_one_and_check();
  EXPECT_EQ(opened.record_count, 650u);
  EXPECT_EQ(opened.live_count, 649u);
  // Opened from what the writer before it left: only the rows added since were read.
  EXPECT_EQ(resumed_writers(), resumed + 1);

  // Tombstones of remembered rows, committed elsewhere: the live count gives them away, and
  // the rows are read again.
  resumed = resumed_writers();
  EXPECT_EQ(in_other_process(10, 0, true, {3, 400}), "D 661 658\n");
  opened = commit_one_and_check();
  EXPECT_EQ(opened.record_count, 661u);
  EXPECT_EQ(opened.live_count, 658u);
  EXPECT_EQ(resumed_writers(), resumed);

  // The resumed writer's leaves are the leaves of the file: deleting by the address of a row
  // tombstoned elsewhere finds nothing, and a live row's address finds that row.
  auto table = open_table(path_);
  ASSERT_TRUE(table.has_value());
  auto writer = open_writer(path_);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(delete_by_address(*writer, *leaf_of_row(*table, 400)).error(), Code::kNoSuchAddress);
  EXPECT_EQ(delete_by_address(*writer, *leaf_of_row(*table, 641)), 641u);
}

TEST_F(QrmReopen, TombstoneLeftUncommittedByADeadWriterIsNotCountedLive) {
  // Another process's writer tombstones row 10 and goes away without committing.
  EXPECT_EQ(in_other_process(0, 0, false, {10}), "D 600 599\n");
  const CommitBlock opened = commit_one_and_check();
  EXPECT_EQ(opened.record_count, kRows);
  EXPECT_EQ(opened.live_count, kRows - 1);
  // The same from a writer of this process dropped without committing its tombstone.
  {
    auto writer = open_writer(path_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(tombstone_row(*writer, 20), 20u);
  }
  EXPECT_EQ(commit_one_and_check().live_count, kRows - 1);
}

TEST_F(QrmReopen, DamagedRowsAreStillRefused) {
  // A row committed by another process since this one last wrote is checked in full.
  EXPECT_EQ(in_other_process(5, 0, true), "D 605 605\n");
  const std::vector<std::uint8_t> good = test::read_bytes(path_);
  patch(602, 50, 1, 0xEE);
  EXPECT_EQ(open_writer(path_).error(), Code::kDataCksum);
  test::write_bytes(path_, good);
  ASSERT_TRUE(open_writer(path_).has_value());  // checked in full, and remembered again

  // A remembered row damaged on disk behind the writers' backs is not read again by this
  // process's next writer, whose open costs what was added since; a writer of another process
  // refuses the table, and reading the row reports it.
  patch(123, 50, 1, 0xEE);
  const std::uint64_t resumed = resumed_writers();
  ASSERT_TRUE(open_writer(path_).has_value());
  EXPECT_EQ(resumed_writers(), resumed + 1);
  EXPECT_EQ(in_other_process(0, 0, false), "E open QRM_E_DATA_CKSUM\n");
  auto table = open_table(path_);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(check_row(*table, 123).error(), Code::kDataCksum);
  test::write_bytes(path_, good);

  // Once a state word may have changed uncounted (a writer that died after a tombstone), the
  // state words of the remembered rows are read: a torn or corrupt one is refused.
  EXPECT_EQ(in_other_process(0, 0, false, {10}), "D 605 604\n");
  for (std::uint16_t word : {std::uint16_t{0x0000}, std::uint16_t{0x5B02}}) {
    patch(300, 0, 2, word);
    EXPECT_EQ(open_writer(path_).error(), word == 0 ? Code::kRowTorn : Code::kRowCorrupt);
    patch(300, 0, 2, layout::kStateLive);
  }
  EXPECT_EQ(commit_one_and_check().live_count, 604u);
}

// Bytes a leaf depends on, rewritten on disk so that every row checksum still holds, while a
// tombstone may wait uncounted: the next writer of this process reads the remembered rows
// again and must re-derive the leaves from the file as a writer of another process does, so
// its commit's trailer is the file's digest.
TEST_F(QrmReopen, RowsAndValuesRewrittenOnDiskAreHashedAgain) {
  auto rewrite_code_cell = [&](std::uint64_t row) {
    std::vector<std::uint8_t> image = test::read_bytes(path_);
    auto table = open_table(path_);
    ASSERT_TRUE(table.has_value());
    auto code = field_position(*table, "code");
    ASSERT_TRUE(code.has_value());
    const std::size_t at = record_at(row);
    const std::size_t stride = test::le(image, 48, 4);
    image[at + table->fields()[*code].offset] ^= 0x5A;
    const std::uint32_t crc =
        row_crc(std::span(image).subspan(at, stride), row_seed(table->row_seed_base(), row));
    test::put_le(image, at + layout::record::kRowCrc, 4, crc);
    test::write_bytes(path_, image);
  };
  auto rewrite_heap_value = [&](std::uint64_t n) {
    // HeapRow(n).name goes to the heap when longer than 12 bytes; the first copy is row n's.
    const test::HeapRow row(n);
    ASSERT_GT(row.name.size(), 12u);
    std::vector<std::uint8_t> image = test::read_bytes(path_);
    auto found = std::search(image.begin() + 0x5000, image.end(), row.name.begin(), row.name.end());
    ASSERT_NE(found, image.end());
    found[5] ^= 0x20;
    test::write_bytes(path_, image);
  };
  const std::uint64_t resumed = resumed_writers();

  rewrite_code_cell(123);
  ASSERT_EQ(in_other_process(0, 0, false, {7}), "D 600 599\n");  // sound rows, another leaf
  commit_one_and_check();

  rewrite_heap_value(30);
  ASSERT_EQ(in_other_process(0, 0, false, {8}), "D 601 599\n");
  commit_one_and_check();

  // Both opens above checked every row; a file left alone since is resumed again.
  EXPECT_EQ(resumed_writers(), resumed);
  commit_one_and_check();
  EXPECT_EQ(resumed_writers(), resumed + 1);
}

TEST_F(QrmReopen, AnotherHistoryOfTheFileIsNotTakenForTheRemembered) {
  const std::vector<std::uint8_t> before = test::read_bytes(path_);
  {
    auto writer = open_writer(path_);
    ASSERT_TRUE(writer.has_value());
    append(*writer, kRows, kRows + 10);
    ASSERT_TRUE(commit(*writer).has_value());
  }  // remembered, with rows 600..609 of HeapRow(n)
  const CommitBlock remembered = open_table(path_)->commit();
  // The file goes back to the commit before and another process appends rows of the same
  // sizes but other contents: the new commit block is the remembered one, byte for byte; only
  // the contents (and so the trailer's digest) differ.
  test::write_bytes(path_, before);
  EXPECT_EQ(in_other_process(10, 40 * 23 * 5, true), "D 610 610\n");
  EXPECT_TRUE(open_table(path_)->commit() == remembered);
  const std::uint64_t resumed = resumed_writers();
  EXPECT_EQ(commit_one_and_check().record_count, kRows + 10);
  EXPECT_EQ(resumed_writers(), resumed);
  // Going back to an older generation than the remembered one.
  test::write_bytes(path_, before);
  EXPECT_EQ(commit_one_and_check().record_count, kRows);
}

}  // namespace
}  // namespace qrm
