// Row checks: state words, seeded checksums, and what a damaged row costs.
#include <gtest/gtest.h>

#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

// Fixture that builds a six-row heap_schema table before each test and keeps its committed bytes
// in image_. Each test patches a copy of those bytes and reopens it, so no test rewrites rows and
// none sees another's damage.
class QrmRows : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("rows.qrm");
    auto writer = create_table(path_, test::heap_schema(), 8);
    ASSERT_TRUE(writer.has_value());
    for (std::uint64_t n = 0; n < 6; ++n) {
      const test::HeapRow row(n);
      ASSERT_TRUE(append_row(*writer, row.values()).has_value());
    }
    ASSERT_TRUE(commit(*writer).has_value());
    // The image is taken only after commit, so every patch starts from a committed file. stride_
    // is read from the four little-endian bytes at offset 48 of that file rather than worked out
    // from the schema.
    image_ = test::read_bytes(path_);
    stride_ = test::le(image_, 48, 4);
  }
  // Records start at byte 0x5000 in these files, one stride apart. For example, a stride of 64
  // would put row 3 at 0x5000 + 192 = 0x50C0.
  std::size_t record(std::uint64_t row) const { return 0x5000 + row * stride_; }
  // Writes the bytes over the table file and opens it fresh, so each check reads the patched image
  // and not an earlier Table.
  Table reopen(const std::vector<std::uint8_t>& bytes) {
    test::write_bytes(path_, bytes);
    auto table = open_table(path_);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
  }

  test::TempDir dir_;
  std::string path_;
  std::vector<std::uint8_t> image_;
  std::size_t stride_ = 0;
};

TEST_F(QrmRows, StateWordsOutsideLiveAndTombstonedAreTornOrCorrupt) {
  struct Case {
    std::uint16_t word;
    Code code;
  };
  // Each word is written into the first two bytes of row 1's record. The first two words must read
  // as torn and the other two as corrupt, while rows 0 and 2 stay live, so a bad state word costs
  // only its own row.
  for (const Case& c : {Case{0x0000, Code::kRowTorn}, Case{0x5E04, Code::kRowTorn},
                        Case{0x5B02, Code::kRowCorrupt}, Case{0x1234, Code::kRowCorrupt}}) {
    std::vector<std::uint8_t> bad = image_;
    test::put_le(bad, record(1), 2, c.word);
    Table table = reopen(bad);
    EXPECT_EQ(check_row(table, 1).error(), c.code) << std::hex << c.word;
    EXPECT_EQ(check_row(table, 0), RowState::kLive);
    EXPECT_EQ(check_row(table, 2), RowState::kLive);
  }
}

TEST_F(QrmRows, DamagedOrMovedRecordLosesOnlyItself) {
  std::vector<std::uint8_t> flipped = image_;
  flipped[record(3) + 50] ^= 0x10;  // inside the "id" cell
  Table table = reopen(flipped);
  for (std::uint64_t r = 0; r < 6; ++r) {
    if (r == 3) {
      // Only row 3 fails its checksum. Every other row both checks live and still holds exactly
      // HeapRow(r), so the flipped byte harms no neighbour.
      EXPECT_EQ(check_row(table, r).error(), Code::kDataCksum);
    } else {
      EXPECT_EQ(check_row(table, r), RowState::kLive) << r;
      EXPECT_TRUE(test::row_matches(table, r, r)) << r;
    }
  }
  // Row 3's bytes copied over row 4: the seed carries the row number.
  std::vector<std::uint8_t> copied = image_;
  std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(record(3)), stride_,
              copied.begin() + static_cast<std::ptrdiff_t>(record(4)));
  EXPECT_EQ(check_row(reopen(copied), 4).error(), Code::kDataCksum);
  // With superblock flag bit 1, checksums are not verified.
  test::put_le(flipped, 12, 4, 2);
  // Changing the flag word breaks the superblock's CRC, so it is resealed before reopening.
  // flipped still carries row 3's damaged byte, and only the flag lets that row read as live.
  test::reseal_superblock(flipped);
  EXPECT_EQ(check_row(reopen(flipped), 3), RowState::kLive);
}

TEST_F(QrmRows, WriterRefusesATableWithADamagedRowThatReadersStillRead) {
  std::vector<std::uint8_t> flipped = image_;
  flipped[record(2) + 50] ^= 1;
  Table table = reopen(flipped);
  EXPECT_EQ(check_row(table, 2).error(), Code::kDataCksum);
  EXPECT_EQ(check_row(table, 5), RowState::kLive);
  // Readers open this table and read its sound rows, but open_writer refuses it with the same code
  // check_row gives for row 2.
  EXPECT_EQ(open_writer(path_).error(), Code::kDataCksum);
  // A torn state word inside the committed range refuses the writer too.
  std::vector<std::uint8_t> torn = image_;
  // Per the first test, a zero state word reads as torn.
  test::put_le(torn, record(4), 2, 0);
  // The file is written directly rather than through reopen, since only the writer's refusal is
  // checked here.
  test::write_bytes(path_, torn);
  EXPECT_EQ(open_writer(path_).error(), Code::kRowTorn);
}

}  // namespace
}  // namespace qrm
