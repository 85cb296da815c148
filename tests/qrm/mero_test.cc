// The mero tree: leaves, root shapes, digests, prefixes and deletion by address.
#include "qrm-core/mero.h"

#include <gtest/gtest.h>

#include "qrm-core/mero_levels.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

// prefix_for_root's answer; a store error fails the test.
std::optional<std::uint64_t> prefix(const Table& table, std::string_view held) {
  auto found = prefix_for_root(table, held);
  // ADD_FAILURE marks the test failed but does not return from it. Because of that, any nullopt
  // that a passing test compares against means no matching prefix, not an error.
  if (!found) {
    ADD_FAILURE() << error_name(found.error());
    return std::nullopt;
  }
  return *found;
}

// Gives a distinct leaf for each n: the SHA-256 of the single byte n.
Digest leaf_n(int n) { return sha256(std::string(1, static_cast<char>(n))); }

TEST(QrmMero, RootShapesFollowThePairing) {
  std::vector<Digest> l;
  for (int i = 0; i < 5; ++i) l.push_back(leaf_n(i));
  // No leaves give a default-constructed Digest, and one leaf is its own root. Leaves are paired
  // left to right on each level, and an odd last node moves up unpaired. With 5 leaves, l4 waits
  // until it meets ((l0,l1),(l2,l3)).
  EXPECT_EQ(mero_root({}), Digest{});
  EXPECT_EQ(mero_root(std::span(l).first(1)), l[0]);
  // With 3 leaves, l2 has no partner on the first level, so it is paired on the next level with
  // node(l0,l1).
  EXPECT_EQ(mero_root(std::span(l).first(3)), mero_node(mero_node(l[0], l[1]), l[2]));
  EXPECT_EQ(mero_root(l), mero_node(mero_node(mero_node(l[0], l[1]), mero_node(l[2], l[3])), l[4]));
  // mero_node is SHA-256 of 0x01 and the two children.
  std::string message(1, '\x01');
  // The message is the byte 0x01 followed by both child digests, in left-then-right order.
  message.append(l[0].begin(), l[0].end());
  message.append(l[1].begin(), l[1].end());
  EXPECT_EQ(mero_node(l[0], l[1]), sha256(message));
}

TEST(QrmMero, IncrementalLevelsGiveThePairingRootForEveryPrefixAndAfterErasing) {
  std::vector<Digest> leaves;
  for (int i = 0; i < 70; ++i) leaves.push_back(leaf_n(i));
  // The levels are built in two batches (40, then 30), and root(j) must then answer for every
  // prefix length j, not only for the full list.
  MeroLevels levels;
  levels.append(std::span(leaves).first(40));
  EXPECT_EQ(levels.root(40), mero_root(std::span(leaves).first(40)));
  levels.append(std::span(leaves).subspan(40));
  // j runs from 0 to 70 inclusive, so it also covers the empty prefix and the full list.
  for (std::size_t j = 0; j <= leaves.size(); ++j) {
    ASSERT_EQ(levels.root(j), mero_root(std::span(leaves).first(j))) << j;
  }
  // Erases the last, a middle, the first, and another position. Each erase shifts later leaves
  // down by one, and the vector mirror is erased the same way.
  for (std::size_t p : {69u, 33u, 0u, 17u}) {
    levels.erase(p);
    leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(p));
    ASSERT_EQ(levels.root(leaves.size()), mero_root(leaves)) << p;
  }
  // Several positions at once, then cutting the list back: only the nodes over what is left
  // may survive.
  const std::size_t several[] = {3, 4, 31, 32, 60, 65};
  // The positions refer to the list before this batch erase. The mirror erases them from highest
  // to lowest so that removing one does not shift the indices still to come.
  levels.erase(several);
  for (auto it = std::rbegin(several); it != std::rend(several); ++it) {
    leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  ASSERT_EQ(levels.size(), leaves.size());
  EXPECT_EQ(levels.root(leaves.size()), mero_root(leaves));
  // Each cut is checked, then one leaf is appended and checked, then the list is cut back to n, so
  // the next smaller cut starts from exactly n leaves.
  for (std::size_t n : {std::size_t{40}, std::size_t{33}, std::size_t{1}, std::size_t{0}}) {
    levels.truncate(n);
    leaves.resize(n);
    ASSERT_EQ(levels.root(n), mero_root(leaves)) << n;
    levels.append(leaf_n(100 + static_cast<int>(n)));
    leaves.push_back(leaf_n(100 + static_cast<int>(n)));
    ASSERT_EQ(levels.root(leaves.size()), mero_root(leaves)) << n;
    levels.truncate(n);
    leaves.resize(n);
  }
}

// Compacted at every size from 0 to 70, then grown by appends one at a time and in a batch
// and cut back (never below the size at compaction): every root it is asked for is the
// pairing root, and it holds at most one digest per level.
TEST(QrmMero, CompactedLevelsKeepEveryRootFromTheirSizeOn) {
  std::vector<Digest> leaves;
  for (int i = 0; i < 140; ++i) leaves.push_back(leaf_n(i));
  for (std::size_t size = 0; size <= 70; ++size) {
    MeroLevels levels;
    levels.append(std::span(leaves).first(size));
    levels.compact();
    ASSERT_EQ(levels.size(), size);
    // compacted() is the size rounded down to even: 7 leaves give 6, and 0 gives 0.
    ASSERT_EQ(levels.compacted(), size - (size % 2));
    ASSERT_LE(levels.digests_held(), 8u) << size;
    ASSERT_EQ(levels.root(size), mero_root(std::span(leaves).first(size))) << size;
    // Five single appends and then a batch of 40 bring the list to size+45. Even at size 70 that
    // is 115 leaves, well inside the 140 prepared.
    for (std::size_t n = size; n < size + 5; ++n) levels.append(leaves[n]);
    levels.append(std::span(leaves).subspan(size + 5, 40));
    for (std::size_t j = size; j <= size + 45; ++j) {
      ASSERT_EQ(levels.root(j), mero_root(std::span(leaves).first(j))) << size << " " << j;
    }
    // A leaf appended after compaction can still be read back by position.
    EXPECT_EQ(levels.leaf(size + 3), leaves[size + 3]);
    // Cutting to size+2 and appending leaves[100] means the expected list is the first size+2
    // leaves followed by leaves[100].
    levels.truncate(size + 2);
    levels.append(leaves[100]);
    std::vector<Digest> expected(leaves.begin(), leaves.begin() + static_cast<long>(size) + 2);
    expected.push_back(leaves[100]);
    ASSERT_EQ(levels.root(size + 3), mero_root(expected)) << size;
    // Compacting again keeps going from the new size.
    levels.compact();
    levels.append(leaves[101]);
    expected.push_back(leaves[101]);
    ASSERT_EQ(levels.root(size + 4), mero_root(expected)) << size;
  }
}

// The table starts empty and its writer stays open. reopen opens a fresh snapshot each time, so
// every check sees only what has been committed.
class QrmMeroTable : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("m.qrm");
    auto writer = create_table(path_, test::heap_schema(), 4);
    ASSERT_TRUE(writer.has_value());
    writer_.emplace(std::move(*writer));
  }
  void append(std::uint64_t n) {
    const test::HeapRow row(n);
    ASSERT_TRUE(append_row(*writer_, row.values()).has_value());
  }
  Table reopen() {
    auto table = open_table(path_);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
  }
  // Hex of table_digest for what is committed at the moment of the call.
  std::string digest_hex_now() { return digest_hex(table_digest(reopen())->digest); }

  test::TempDir dir_;
  std::string path_;
  std::optional<Tallow> writer_;
};

TEST_F(QrmMeroTable, LeafOfStoredRowEqualsLeafOfItsValuesAndTrailerEqualsDigest) {
  for (std::uint64_t n = 0; n < 9; ++n) append(n);
  ASSERT_TRUE(commit(*writer_).has_value());
  Table table = reopen();
  for (std::uint64_t n = 0; n < 9; ++n) {
    const test::HeapRow row(n);
    // The leaf computed from the stored row matches the leaf computed from the values that were
    // appended.
    EXPECT_EQ(leaf_of_row(table, n), leaf_of_values(table.fields(), row.values())) << n;
  }
  auto digest = table_digest(table);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->live_count, 9u);
  // The trailer sits kTrailerGap bytes past the commit slot and is kTrailerSize long. Its digest
  // and live count must equal table_digest's.
  const auto trailer = decode_trailer(
      table.image().subspan(table.commit_slot() + layout::kTrailerGap, layout::kTrailerSize));
  ASSERT_TRUE(trailer.has_value());
  EXPECT_EQ(trailer->digest, digest->digest);
  EXPECT_EQ(trailer->live_count, 9u);
}

TEST_F(QrmMeroTable, EmptyTableDigestHasZeroRootButDependsOnTheSchema) {
  Table table = reopen();
  auto digest = table_digest(table);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->live_count, 0u);
  // Even with no rows, the digest is built from the schema hash, a live count of 0 and a default
  // Digest. A one-field U8 schema therefore gives a different digest.
  EXPECT_EQ(digest->digest, mero_digest_of_root(schema_hash(table.fields()), 0, Digest{}));
  const FieldSpec other[] = {test::field("x", tag::kU8)};
  auto writer = create_table(dir_.path("other.qrm"), other, 0);
  auto other_table = open_table(dir_.path("other.qrm"));
  EXPECT_NE(table_digest(*other_table)->digest, digest->digest);
}

TEST_F(QrmMeroTable, TombstonedRowLeavesTheDigestOfTheRemainingRows) {
  for (std::uint64_t n = 0; n < 6; ++n) append(n);
  ASSERT_TRUE(commit(*writer_).has_value());
  ASSERT_TRUE(tombstone_row(*writer_, 3).has_value());
  ASSERT_TRUE(commit(*writer_).has_value());
  Table table = reopen();
  std::vector<Digest> remaining;
  // The tombstoned row 3 is dropped from the leaf list rather than leaving a gap, so the digest is
  // that of the five remaining rows in order.
  for (std::uint64_t n : {0, 1, 2, 4, 5}) {
    remaining.push_back(leaf_of_values(table.fields(), test::HeapRow(n).values()));
  }
  const Digest expected = mero_digest(schema_hash(table.fields()), remaining);
  EXPECT_EQ(table_digest(table)->digest, expected);
  const auto trailer = decode_trailer(
      table.image().subspan(table.commit_slot() + layout::kTrailerGap, layout::kTrailerSize));
  EXPECT_EQ(trailer->digest, expected);
}

TEST_F(QrmMeroTable, PrefixForRootFindsHowManyLiveRowsTheHolderHas) {
  // digests[j] is the digest after j rows have been committed, for j from 0 to 7.
  std::vector<std::string> digests = {digest_hex_now()};
  for (std::uint64_t n = 0; n < 7; ++n) {
    append(n);
    ASSERT_TRUE(commit(*writer_).has_value());
    digests.push_back(digest_hex_now());
  }
  Table table = reopen();
  for (std::uint64_t j = 0; j < digests.size(); ++j) {
    EXPECT_EQ(prefix(table, digests[j]), std::optional<std::uint64_t>(j)) << j;
  }
  std::string shouted = digests.back();
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex and surrounding whitespace, including U+3000 and a newline, are accepted. A
  // well-formed digest that matches no prefix, and text that is not hex, both give nullopt without
  // an error.
  EXPECT_EQ(prefix(table, " \t" + shouted + "\u3000\n"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(prefix(table, std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(prefix(table, "not a digest"), std::nullopt);
  // A holder whose rows include one tombstoned since no longer matches beyond it.
  ASSERT_TRUE(tombstone_row(*writer_, 2).has_value());
  ASSERT_TRUE(commit(*writer_).has_value());
  Table after = reopen();
  // digests[2] covered rows 0 and 1 only, so it still matches at 2. digests[5] included row 2, now
  // tombstoned, and no longer matches any prefix.
  EXPECT_EQ(prefix(after, digests[2]), std::optional<std::uint64_t>(2));
  EXPECT_EQ(prefix(after, digests[5]), std::nullopt);
}

TEST_F(QrmMeroTable, DeleteByAddressNeedsExactlyOneCommittedLiveRow) {
  // Rows 0 and 2 both hold HeapRow(1), so they share one leaf.
  append(1);
  append(2);
  append(1);  // same content as row 0: same leaf
  ASSERT_TRUE(commit(*writer_).has_value());
  append(3);  // pending: not a candidate
  Table table = reopen();
  const Digest twin = *leaf_of_row(table, 0);
  const Digest pending = leaf_of_values(table.fields(), test::HeapRow(3).values());
  // The shared leaf matches two committed live rows and is ambiguous. The pending row matches
  // nothing because it is not committed. Neither call tombstones a row, as the checks after them
  // show.
  EXPECT_EQ(delete_by_address(*writer_, twin).error(), Code::kAmbiguousAddress);
  EXPECT_EQ(delete_by_address(*writer_, pending).error(), Code::kNoSuchAddress);
  EXPECT_EQ(check_row(reopen(), 0), RowState::kLive);
  EXPECT_EQ(check_row(reopen(), 2), RowState::kLive);
  ASSERT_EQ(tombstone_row(*writer_, 2), 2u);  // by other means
  // With row 2 tombstoned, the shared leaf names only row 0, which this call tombstones. Asking
  // again then finds nothing.
  EXPECT_EQ(delete_by_address(*writer_, twin), 0u);
  EXPECT_EQ(delete_by_address(*writer_, twin).error(), Code::kNoSuchAddress);
  ASSERT_TRUE(commit(*writer_).has_value());
  Table after = reopen();
  EXPECT_EQ(check_row(after, 0), RowState::kTombstoned);
  // Rows 0 and 2 are tombstoned; rows 1 and 3 (row 3 committed at this commit) stay live.
  EXPECT_EQ(after.commit().live_count, 2u);
  EXPECT_EQ(parse_address(address_hex(twin)), twin);
}

}  // namespace
}  // namespace qrm
