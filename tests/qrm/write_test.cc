// Creating, appending, tombstoning, growing and committing.
#include "qrm-core/write.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "qrm-core/byte_order.h"
#include "qrm-core/types.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

using test::HeapRow;

// Returns a writer for a new heap-schema table with room for capacity rows.
Tallow create_heap_table(const std::string& path, std::uint64_t capacity) {
  auto writer = create_table(path, test::heap_schema(), capacity);
  EXPECT_TRUE(writer.has_value());
  return std::move(*writer);
}

// Appends the HeapRow rows from to to − 1 and asserts that each append returns n, so from must
// equal the writer's row count, pending rows included. A failing ASSERT leaves only this helper,
// and the calling test goes on.
void append_heap_rows(Tallow& writer, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t n = from; n < to; ++n) {
    const HeapRow row(n);
    const auto values = row.values();
    auto appended = append_row(writer, values);
    ASSERT_TRUE(appended.has_value()) << error_name(appended.error());
    ASSERT_EQ(*appended, n);
  }
}

TEST(QrmWrite, RowsBecomeVisibleOnlyAtCommit) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 16);
  append_heap_rows(writer, 0, 10);
  {
    // Ten rows are pending, yet a reader sees none, because rows count only from a commit block.
    auto before = open_table(path);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->record_count(), 0u);
  }
  auto generation = commit(writer);
  ASSERT_TRUE(generation.has_value());
  // The first commit of a new table is generation 2.
  EXPECT_EQ(*generation, 2u);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->record_count(), 10u);
  EXPECT_EQ(table->commit().live_count, 10u);
  for (std::uint64_t n = 0; n < 10; ++n) {
    EXPECT_EQ(check_row(*table, n), RowState::kLive);
    EXPECT_TRUE(test::row_matches(*table, n, n)) << n;
  }
  EXPECT_EQ(check_row(*table, 10).error(), Code::kRowTorn);  // one past the last
}

TEST(QrmWrite, ValuesUpToTwelveBytesAreInlineLongerOnesGoToTheHeap) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 4);
  // Twelve bytes still go inline, while thirteen go to the heap.
  const std::string twelve(12, 'x');
  const std::string thirteen = "abcdefghijklm";
  const std::string code(8, 'c');
  for (const std::string* name : {&twelve, &thirteen}) {
    const Value values[] = {Value::number64(1), Value::variable(*name), Value::null(),
                            Value::fixed(code)};
    ASSERT_TRUE(append_row(writer, values).has_value());
  }
  ASSERT_TRUE(commit(writer).has_value());
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  // A TEXT reference is 16 bytes: a 4-byte length followed by up to 12 inline bytes.
  const std::uint32_t name_at = table->fields()[1].offset;
  const auto inline_ref = table->record(0).subspan(name_at, 16);
  EXPECT_EQ(test::le(inline_ref, 0, 4), 12u);
  EXPECT_EQ(std::string(inline_ref.begin() + 4, inline_ref.end()), twelve);
  const auto heap_ref = table->record(1).subspan(name_at, 16);
  // A heap reference sets bit 31 of the length, keeps the value's first 4 bytes, and stores the
  // heap offset in 8 bytes at 8.
  EXPECT_EQ(test::le(heap_ref, 0, 4), 13u | 0x80000000u);
  EXPECT_EQ(std::string(heap_ref.begin() + 4, heap_ref.begin() + 8), "abcd");
  EXPECT_EQ(test::le(heap_ref, 8, 8), 8u);  // the payload, past the first blob's header
  // 24 = an 8-byte blob header plus the 13-byte payload taking 16.
  EXPECT_EQ(table->commit().heap_len, 8u + 16u);
  EXPECT_EQ(read_cell(*table, 1, 1)->text(), thirteen);
  EXPECT_EQ(read_cell(*table, 0, 1)->text(), twelve);
  // The nullable BYTES field left null: bit clear, 16 zero bytes.
  const auto note = table->record(0).subspan(table->fields()[2].offset, 16);
  EXPECT_TRUE(std::all_of(note.begin(), note.end(), [](std::uint8_t b) { return b == 0; }));
  // Byte 8 of the record is the null bitmap, and bit 0 belongs to note.
  EXPECT_EQ(table->record(0)[8] & 1, 0);
  EXPECT_TRUE(read_cell(*table, 0, 2)->is_null());
}

TEST(QrmWrite, AppendRefusesValuesThatDoNotFit) {
  test::TempDir dir;
  Tallow writer = create_heap_table(dir.path("t.qrm"), 4);
  const std::string code(8, 'c');
  const std::string short_code(7, 'c');
  struct Case {
    const char* what;
    std::vector<Value> values;
    Code code;
  };
  const Case cases[] = {
      {"too few values", {Value::number64(1)}, Code::kTypeMismatch},
      {"null into a non-nullable field",
       {Value::null(), Value::variable("a"), Value::null(), Value::fixed(code)},
       Code::kNullBit},
      {"32-bit number into U64",
       {Value::number32(1), Value::variable("a"), Value::null(), Value::fixed(code)},
       Code::kTypeMismatch},
      {"boolean into U64",
       {Value::boolean(true), Value::variable("a"), Value::null(), Value::fixed(code)},
       Code::kTypeMismatch},
      {"fixed bytes into TEXT",
       {Value::number64(1), Value::fixed(code), Value::null(), Value::fixed(code)},
       Code::kTypeMismatch},
      {"variable bytes into FIXED_BYTES",
       {Value::number64(1), Value::variable("a"), Value::null(), Value::variable(code)},
       Code::kTypeMismatch},
      {"7 bytes into an 8-byte field",
       {Value::number64(1), Value::variable("a"), Value::null(), Value::fixed(short_code)},
       Code::kTypeMismatch},
  };
  // The member append is used here, and every row is refused. The checks after the loop show that
  // a refused row stages no rows or heap bytes.
  for (const Case& c : cases) {
    auto appended = writer.append(c.values);
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error(), c.code) << c.what;
  }
  EXPECT_EQ(writer.pending_rows(), 0u);
  EXPECT_EQ(writer.pending_heap_bytes(), 0u);
}

TEST(QrmWrite, GrowthFromFourToEightRowsKeepsEveryRow) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 4);
  append_heap_rows(writer, 0, 4);
  EXPECT_EQ(writer.state().row_cap, 4u);
  // The fifth row needs growth: the plain append refuses, the application's append grows.
  const HeapRow fifth(4);
  // Capacity 4 is full, so the member append refuses with kCapacity, whereas append_row grows the
  // table to 8 and stores the row.
  EXPECT_EQ(writer.append(fifth.values()).error(), Code::kCapacity);
  append_heap_rows(writer, 4, 5);
  EXPECT_EQ(writer.state().row_cap, 8u);
  // The heap moved so that row 7 still ends before it.
  EXPECT_GE(writer.state().heap_offset,
            writer.superblock().records_offset + 8 * writer.superblock().stride);
  // Forty rows take the cap 8 → 16 → 32 → 64.
  append_heap_rows(writer, 5, 40);  // and on through several more doublings
  ASSERT_TRUE(commit(writer).has_value());
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->record_count(), 40u);
  EXPECT_GE(table->commit().row_cap, 40u);
  for (std::uint64_t n = 0; n < 40; ++n) EXPECT_TRUE(test::row_matches(*table, n, n)) << n;
}

TEST(QrmWrite, BulkLoadIntoANewTableCommitsOnceWithTheHeapPastTheGrownRecords) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    Tallow writer = create_heap_table(path, 4);
    // 4 doubled eleven times is 8192, the first capacity of at least 5000 (4096 falls short).
    append_heap_rows(writer, 0, 5000);  // through eleven growths
    ASSERT_EQ(commit(writer), 2u);      // no commit of its own for any heap move
  }
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->record_count(), 5000u);
  const CommitBlock& block = table->commit();
  EXPECT_EQ(block.row_cap, 8192u);
  const std::uint64_t records_end =
      table->superblock().records_offset + block.row_cap * table->superblock().stride;
  // Records start at 0x5000 with stride 64, so records_end is 0x5000 + 8192 × 64 = 0x85000. That
  // is already a multiple of 4096, so the heap starts there.
  EXPECT_EQ(block.heap_offset, (records_end + 4095) / 4096 * 4096);
  for (std::uint64_t n = 0; n < 5000; ++n) ASSERT_TRUE(test::row_matches(*table, n, n)) << n;
}

TEST(QrmWrite, TombstoneIsInPlaceAndCountedOnce) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 8);
  append_heap_rows(writer, 0, 5);
  EXPECT_EQ(tombstone_row(writer, 0).error(), Code::kRowTorn);  // not committed yet
  ASSERT_TRUE(commit(writer).has_value());
  // tombstone_row returns the row index, and only committed rows can be tombstoned.
  ASSERT_EQ(tombstone_row(writer, 2), 2u);
  {
    // Visible at once, before any commit; still counted live by the commit block.
    auto table = open_table(path);
    EXPECT_EQ(check_row(*table, 2), RowState::kTombstoned);
    EXPECT_EQ(table->commit().live_count, 5u);
  }
  // A second tombstone of row 2 succeeds, yet the next commit lowers live_count by one only, from
  // 5 to 4.
  ASSERT_EQ(tombstone_row(writer, 2), 2u);
  // Row 5 is past the five committed rows.
  EXPECT_EQ(tombstone_row(writer, 5).error(), Code::kRowTorn);
  ASSERT_TRUE(commit(writer).has_value());
  auto table = open_table(path);
  EXPECT_EQ(table->commit().live_count, 4u);
  EXPECT_EQ(check_row(*table, 2), RowState::kTombstoned);
  EXPECT_TRUE(test::row_matches(*table, 2, 2));  // cells stay intact
}

TEST(QrmWrite, CommitsAlternateSlotsAndReadersFallBackToTheOlderBlock) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 8);
  // Each round appends one row and commits. Generations 2, 3 and 4 hold one, two and three rows.
  // Odd generations land in slot A and even ones in slot B.
  for (std::uint64_t want : {2u, 3u, 4u}) {
    append_heap_rows(writer, want - 2, want - 1);
    ASSERT_EQ(commit(writer), want);
    auto table = open_table(path);
    EXPECT_EQ(table->commit().generation, want);
    EXPECT_EQ(table->commit_slot(), want % 2 == 1 ? layout::kCommitSlotA : layout::kCommitSlotB);
  }
  ASSERT_EQ(commit(writer), 5u);  // nothing pending still advances
  std::vector<std::uint8_t> image = test::read_bytes(path);
  // Zero slot A (generation 5): readers take generation 4 from slot B.
  std::fill_n(image.begin() + layout::kCommitSlotA, 64, 0);
  test::write_bytes(path, image);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->commit().generation, 4u);
  EXPECT_EQ(table->record_count(), 3u);
  // A torn block (bad CRC) in slot B as well: nothing valid is left.
  image[layout::kCommitSlotB + 8] ^= 1;
  test::write_bytes(path, image);
  EXPECT_EQ(open_table(path).error(), Code::kNoValidCommit);
}

TEST(QrmWrite, CreateRefusesAnExistingPathAndLeavesItUnchanged) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    Tallow writer = create_heap_table(path, 4);
    append_heap_rows(writer, 0, 3);
    ASSERT_TRUE(commit(writer).has_value());
  }
  const auto before = test::read_bytes(path);
  // An existing path is refused with kIo, and its bytes stay as they were.
  EXPECT_EQ(create_table(path, test::heap_schema(), 4).error(), Code::kIo);
  EXPECT_EQ(test::read_bytes(path), before);
  // A refused schema leaves no file behind.
  const std::string refused = dir.path("refused.qrm");
  // Tag 135 is refused as kUnknownType, and no file is left at the path.
  const FieldSpec bad[] = {test::field("x", 135)};
  EXPECT_EQ(create_table(refused, bad, 1).error(), Code::kUnknownType);
  EXPECT_FALSE(platform::path_exists(refused));
}

TEST(QrmWrite, OneWriterPerFileReadersStillRead) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Tallow writer = create_heap_table(path, 4);
  append_heap_rows(writer, 0, 2);
  ASSERT_TRUE(commit(writer).has_value());
  // While the writer lives, a second open_writer is refused with kIo, but readers still open.
  EXPECT_EQ(open_writer(path).error(), Code::kIo);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->record_count(), 2u);
  Tallow moved = std::move(writer);  // the lock travels with the writer
  EXPECT_EQ(open_writer(path).error(), Code::kIo);
}

TEST(QrmWrite, ReopenedWriterContinuesWhereTheLastCommitEnded) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    Tallow writer = create_heap_table(path, 4);
    append_heap_rows(writer, 0, 6);
    ASSERT_TRUE(commit(writer).has_value());
    append_heap_rows(writer, 6, 9);  // abandoned: never committed
  }
  // The reopened writer starts from the committed count of 6. Its appends reuse the indices 6 to 8
  // of the abandoned rows, and the row checks below confirm the new values.
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->state().record_count, 6u);
  append_heap_rows(*writer, 6, 20);
  ASSERT_TRUE(commit(*writer).has_value());
  auto table = open_table(path);
  ASSERT_EQ(table->record_count(), 20u);
  for (std::uint64_t n = 0; n < 20; ++n) EXPECT_TRUE(test::row_matches(*table, n, n)) << n;
}

TEST(QrmWrite, TableWithoutHeapHasNoRowLimitAndKeepsItsLength) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  const FieldSpec specs[] = {test::field("n", tag::kU32), test::field("t", tag::kTimestamp64)};
  // Capacity 0 gives a table without a heap. The file ends at 0x5000, and rows are added with no
  // row_cap limit.
  auto writer = create_table(path, specs, 0);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(test::read_bytes(path).size(), 0x5000u);  // exactly records_offset
  for (std::uint32_t n = 0; n < 3000; ++n) {
    // -n is stored as 8 bytes and cast back when read, so row 2999 gives −2999.
    const Value values[] = {Value::number32(n), Value::signed64(-static_cast<std::int64_t>(n))};
    ASSERT_TRUE(append_row(*writer, values).has_value());
  }
  ASSERT_TRUE(commit(*writer).has_value());
  auto table = open_table(path);
  ASSERT_EQ(table->record_count(), 3000u);
  EXPECT_EQ(test::le(read_cell(*table, 2999, 0)->bytes, 0, 4), 2999u);
  EXPECT_EQ(static_cast<std::int64_t>(test::le(read_cell(*table, 2999, 1)->bytes, 0, 8)), -2999);
}

TEST(QrmWrite, CreatedWithAnotherFilesIdentityItsRowsKeepTheirChecksums) {
  test::TempDir dir;
  const std::string original = dir.path("a.qrm");
  Tallow a = create_heap_table(original, 4);
  append_heap_rows(a, 0, 2);
  ASSERT_TRUE(commit(a).has_value());
  // Table a's identity is reused: b gets it unchanged, and c gets the same file_id with
  // identity_tag 2.
  const Identity identity{a.superblock().file_id, a.superblock().identity_tag};
  auto record_of_row_1 = [](const std::string& path) {
    const std::vector<std::uint8_t> bytes = test::read_bytes(path);
    // Row 1's record starts at 0x5000 + 64 with stride 64, so it spans bytes 0x5040 to 0x507F.
    return std::vector<std::uint8_t>(bytes.begin() + 0x5000 + 64, bytes.begin() + 0x5000 + 128);
  };
  const std::string copy = dir.path("b.qrm");
  const std::string other = dir.path("c.qrm");
  for (const std::string* path : {&copy, &other}) {
    Identity given = identity;
    if (path == &other) given.identity_tag = 2;
    auto writer = create_table(*path, test::heap_schema(), 4, given);
    ASSERT_TRUE(writer.has_value());
    append_heap_rows(*writer, 0, 2);  // row 1 has only inline values: same record bytes
    ASSERT_TRUE(commit(*writer).has_value());
  }
  EXPECT_EQ(record_of_row_1(copy), record_of_row_1(original));
  EXPECT_NE(record_of_row_1(other), record_of_row_1(original));  // another seed, another CRC
}

}  // namespace
}  // namespace qrm
