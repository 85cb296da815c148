// Snapshots, mapped reading, remapping and the retrying commit reader.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

// The fixture creates a heap-schema table with create_table, appends rows 0 to 2 as HeapRow(n) and
// commits them, and keeps that writer open so each test can tombstone, append and commit more. The
// tests set open_table's snapshot against open_mapped's view. A snapshot keeps the record count
// and row states it had when it opened. A mapped view sees tombstones as soon as they are written,
// but sees newly committed rows only after remap. read_current_commit reads the latest commit
// block straight from an image's bytes.
class QrmMapped : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = create_table(path_, test::heap_schema(), 4);
    ASSERT_TRUE(writer.has_value());
    writer_.emplace(std::move(*writer));
    append(0, 3);
    ASSERT_TRUE(commit(*writer_).has_value());
  }
  // Appends HeapRow(n) for each n in [from, to); a failed ASSERT here returns only from this
  // helper, not from the calling test.
  void append(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n < to; ++n) {
      const test::HeapRow row(n);
      ASSERT_TRUE(append_row(*writer_, row.values()).has_value());
    }
  }

  test::TempDir dir_;
  std::string path_ = dir_.path("m.qrm");
  // Optional so it can be emplaced once create_table succeeds, and reset later to drop the writer.
  std::optional<Tallow> writer_;
};

TEST_F(QrmMapped, SnapshotDoesNotChangeUnderItsReader) {
  auto snapshot = open_table(path_);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(tombstone_row(*writer_, 1).has_value());
  append(3, 40);  // grows: the heap moves and records land where it was
  ASSERT_TRUE(commit(*writer_).has_value());
  // The tombstone and the 37 appended rows were committed after the snapshot opened, yet it still
  // reports 3 records with row 1 live.
  EXPECT_EQ(snapshot->record_count(), 3u);
  EXPECT_EQ(check_row(*snapshot, 1), RowState::kLive);
  for (std::uint64_t r = 0; r < 3; ++r) EXPECT_TRUE(test::row_matches(*snapshot, r, r)) << r;
}

TEST_F(QrmMapped, MappedTableSeesTombstonesAtOnceAndNewRowsAfterRemap) {
  auto mapped = open_mapped(path_);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->mapped());
  EXPECT_EQ(mapped->record_count(), 3u);
  ASSERT_TRUE(tombstone_row(*writer_, 2).has_value());
  // The tombstone shows through the mapping before any commit.
  EXPECT_EQ(check_row(*mapped, 2), RowState::kTombstoned);
  append(3, 4);
  ASSERT_TRUE(commit(*writer_).has_value());
  // The commit of row 3 does not change the mapped view's count; only the commit block read from
  // its image already says 4, until remap moves the view forward.
  EXPECT_EQ(mapped->record_count(), 3u);
  auto current = read_current_commit(mapped->image());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->record_count, 4u);
  ASSERT_TRUE(remap(*mapped).has_value());
  EXPECT_EQ(mapped->record_count(), 4u);
  EXPECT_TRUE(test::row_matches(*mapped, 3, 3));

  // A remap that fails validation keeps the old view.
  writer_.reset();
  {
    // Overwrites the first four bytes of the file; the scope closes the file before remap reads it
    // again.
    auto file = platform::File::open_writer(path_);
    ASSERT_TRUE(file.has_value());
    const std::uint8_t junk[] = {'J', 'U', 'N', 'K'};
    ASSERT_TRUE(file->write_at(0, junk).has_value());
  }
  // The failed remap reports kMagic and leaves the earlier 4-record view readable.
  EXPECT_EQ(remap(*mapped).error(), Code::kMagic);
  EXPECT_EQ(mapped->record_count(), 4u);
  EXPECT_TRUE(test::row_matches(*mapped, 3, 3));

  auto snapshot = open_table(dir_.path("m.qrm"));
  EXPECT_EQ(snapshot.error(), Code::kMagic);
}

TEST_F(QrmMapped, RefusalsOfTheMappedPath) {
  const std::string empty = dir_.path("empty.qrm");
  test::write_bytes(empty, {});
  // An empty file is refused as truncated, while a missing file is an I/O error for both kinds of
  // open.
  EXPECT_EQ(open_mapped(empty).error(), Code::kTruncated);
  EXPECT_EQ(open_mapped(dir_.path("missing.qrm")).error(), Code::kIo);
  EXPECT_EQ(open_table(dir_.path("missing.qrm")).error(), Code::kIo);
  auto snapshot = open_table(path_);
  EXPECT_EQ(remap(*snapshot).error(), Code::kIo);  // only mapped tables remap

  // An all-zero view of 8000 bytes is refused as truncated; a 0x3000-byte one gets past the length
  // check and is refused as kCommitUnstable instead.
  std::vector<std::uint8_t> view(8000, 0);
  EXPECT_EQ(read_current_commit(view).error(), Code::kTruncated);
  view.assign(0x3000, 0);
  EXPECT_EQ(read_current_commit(view).error(), Code::kCommitUnstable);
  // After create_table and one commit, the current commit block of the fixture's table has
  // generation 2.
  EXPECT_EQ(read_current_commit(snapshot->image())->generation, 2u);
}

}  // namespace
}  // namespace qrm
