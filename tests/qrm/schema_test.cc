// Field layout at creation, the registry's laws on cells, and references into the heap.
#include "qrm-core/schema.h"

#include <gtest/gtest.h>

#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

// Fields are placed by falling alignment, with schema order kept among equals. The text cell lands
// at 16 and spans 16 bytes, since the u64 follows at 32. The bool goes at 40 and the 16-byte fixed
// field at 41, ending at 57, which rounds up to a stride of 64 for 16-byte (2^4) records.
TEST(QrmSchema, LayoutOrdersByAlignmentAndKeepsSchemaOrderWithin) {
  const FieldSpec specs[] = {test::field("b", tag::kBool), test::field("n", tag::kU64),
                             test::field("t", tag::kText), test::field("f", tag::kFixedBytes, 16)};
  auto schema = layout_fields(specs);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->fields[2].offset, 16u);
  EXPECT_EQ(schema->fields[1].offset, 32u);
  EXPECT_EQ(schema->fields[0].offset, 40u);
  EXPECT_EQ(schema->fields[3].offset, 41u);
  EXPECT_EQ(schema->stride, 64u);
  EXPECT_EQ(schema->record_align_log2, 4u);
  EXPECT_EQ(schema->null_bitmap_len, 0u);

  // Nine nullable fields need nine null bits, so the bitmap takes 2 bytes and the first cell lands
  // at offset 10. Null bits follow field order, so the ninth field gets bit 8.
  std::vector<FieldSpec> nullable;
  for (int i = 0; i < 9; ++i)
    nullable.push_back(test::field("f" + std::to_string(i), tag::kU8, 0, true));
  schema = layout_fields(nullable);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->null_bitmap_len, 2u);
  EXPECT_EQ(schema->fields[0].offset, 10u);
  EXPECT_EQ(schema->fields[8].null_bit, 8u);
  EXPECT_EQ(schema->record_align_log2, 3u);  // only 1-byte fields: still 8-byte records
  EXPECT_EQ(schema->stride % 8, 0u);

  // When a spec leaves the scale unset, layout gives one by type: 4 for tag 49, 6 for TIMESTAMP64
  // and 0 for U32.
  const FieldSpec scaled[] = {test::field("a", 49), test::field("s", tag::kTimestamp64),
                              test::field("c", tag::kU32)};
  schema = layout_fields(scaled);
  EXPECT_EQ(schema->fields[0].scale, 4u);
  EXPECT_EQ(schema->fields[1].scale, 6u);
  EXPECT_EQ(schema->fields[2].scale, 0u);
}

TEST(QrmSchema, CreationRefusals) {
  struct Case {
    const char* what;
    std::vector<FieldSpec> specs;
    Code code;
  };
  // Every naming failure reports kUtf8, including a duplicate found only after lower-casing, an
  // empty name and an over-long name. Reserved, extension and unassigned tags all report
  // kUnknownType. An empty field list reports kTooManyFields.
  const Case cases[] = {
      {"names equal after lower-casing",
       {test::field("Name", tag::kU8), test::field("nAME", tag::kU8)},
       Code::kUtf8},
      {"non-ASCII names equal after lower-casing",
       {test::field("\xC3\x89t\xC3\xA9", tag::kU8), test::field("\xC3\xA9t\xC3\xA9", tag::kU8)},
       Code::kUtf8},
      {"empty name", {test::field("", tag::kU8)}, Code::kUtf8},
      {"name of 41 bytes", {test::field(std::string(41, 'n'), tag::kU8)}, Code::kUtf8},
      {"name not UTF-8", {test::field("\xFF", tag::kU8)}, Code::kUtf8},
      {"reserved tag", {test::field("x", 130)}, Code::kUnknownType},
      {"extension tag", {test::field("x", 250, 4)}, Code::kUnknownType},
      {"unknown tag", {test::field("x", 7)}, Code::kUnknownType},
      {"fixed length 0",
       {test::field("n", tag::kU64), test::field("x", tag::kFixedText, 0)},
       Code::kFieldRange},
      {"no fields", {}, Code::kTooManyFields},
      {"stride past 16 MiB", {test::field("x", tag::kFixedBytes, 0x1000000)}, Code::kRecordLen},
  };
  for (const Case& c : cases) {
    auto schema = layout_fields(c.specs);
    ASSERT_FALSE(schema.has_value()) << c.what;
    EXPECT_EQ(schema.error(), c.code) << c.what;
  }
  // A 40-byte name is accepted, so together with the 41-byte case above the limit is pinned to
  // exactly 40 bytes.
  const FieldSpec forty[] = {test::field(std::string(40, 'n'), tag::kU8)};
  EXPECT_TRUE(layout_fields(forty).has_value());
}

TEST(QrmSchema, Time64BoundFollowsTheScale) {
  // The bound is 86,400 times 10^scale, for example 86,400 at scale 0 and 86,400,000,000 at scale
  // 6.
  EXPECT_EQ(time64_bound(0), 86400u);
  EXPECT_EQ(time64_bound(6), 86400000000u);
  EXPECT_EQ(time64_bound(0x81), 86400u);    // top bit set counts as 0
  EXPECT_EQ(time64_bound(15), UINT64_MAX);  // 86,400 * 10^15 does not fit
  EXPECT_EQ(time64_bound(20), 0u);          // 10^20 does not fit: nothing is in range
}

// One table holding a cell of each lawful type; rows are appended with raw fixed bytes so the
// store's read-side laws are what is tested.
TEST(QrmSchema, CellLawsRefuseOnlyTheBadCell) {
  test::TempDir dir;
  const std::string path = dir.path("laws.qrm");
  // Both TIME64 fields set their scale explicitly, giving bounds of 86,400 and 86,400,000,000; the
  // rows below are chosen against those two bounds.
  FieldSpec time0 = test::field("t0", tag::kTime64);
  time0.scale = 0;
  FieldSpec time6 = test::field("t6", tag::kTime64);
  time6.scale = 6;
  const FieldSpec specs[] = {test::field("b", tag::kBool), time0, time6,
                             test::field("ft", tag::kFixedText, 8)};
  auto writer = create_table(path, specs, 0);
  ASSERT_TRUE(writer.has_value());
  // Encodes v as eight little-endian bytes, the raw cell of a TIME64 field. For example, 86400
  // (0x15180) gives 80 51 01 00 00 00 00 00.
  auto u64 = [](std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Row {
    std::string b, t0, t6, ft;
  };
  // Row 0 sits just inside every law: bool 1, each time one below its bound, and text padded with
  // zeros. Row 1 sits just outside: bool 2, each time exactly at its bound, and a non-zero byte
  // after a zero inside the fixed text. Each cell of row 1 should then fail on its own.
  const Row rows[] = {
      {std::string(1, '\1'), u64(86399), u64(86399999999), std::string("ab\0\0\0\0\0\0", 8)},
      {std::string(1, '\2'), u64(86400), u64(86400000000), std::string("ab\0c\0\0\0\0", 8)},
  };
  for (const Row& r : rows) {
    const Value values[] = {Value::fixed(r.b), Value::fixed(r.t0), Value::fixed(r.t6),
                            Value::fixed(r.ft)};
    ASSERT_TRUE(append_row(*writer, values).has_value());
  }
  ASSERT_TRUE(commit(*writer).has_value());
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_TRUE(read_cell(*table, 0, f).has_value()) << f;
    // Every cell of row 1 is refused on read with kValueRange, while every cell of row 0 reads.
    EXPECT_EQ(read_cell(*table, 1, f).error(), Code::kValueRange) << f;
  }
  EXPECT_EQ(check_row(*table, 1), RowState::kLive);  // the row itself is sound
}

TEST(QrmSchema, ReferencesAreBoundsCheckedAgainstTheCommittedHeap) {
  test::TempDir dir;
  const std::string path = dir.path("refs.qrm");
  auto writer = create_table(path, test::heap_schema(), 4);
  // The only heap value, 16 bytes: its payload ends exactly at heap_len.
  const std::string name = "sixteen bytes!!!";
  const std::string code(8, 'c');
  const Value values[] = {Value::number64(7), Value::variable(name), Value::null(),
                          Value::fixed(code)};
  ASSERT_TRUE(append_row(*writer, values).has_value());
  ASSERT_TRUE(commit(*writer).has_value());
  writer = std::unexpected(Code::kIo);  // drop the writer

  std::vector<std::uint8_t> image = test::read_bytes(path);
  const std::size_t ref = 0x5000 + 16;  // record 0, field "name"
  // The name is 16 bytes, so its reference word holds the length 16 with bit 31 set. The payload
  // offset sits in the 8 bytes at ref + 8, which the last two cases patch.
  ASSERT_EQ(test::le(image, ref, 4), 16u | 0x80000000u);
  // Writes the given bytes over the file, reopens it and returns row 0's name or the read error,
  // so each case tests the reader's checks alone.
  auto name_of = [&](const std::vector<std::uint8_t>& bytes) -> std::expected<std::string, Code> {
    test::write_bytes(path, bytes);
    auto table = open_table(path);
    EXPECT_TRUE(table.has_value());
    auto cell = read_cell(*table, 0, 1);
    if (!cell) return std::unexpected(cell.error());
    return std::string(cell->text());
  };
  ASSERT_EQ(name_of(image), name);
  EXPECT_EQ(test::le(image, 0x2000 + 32, 8), 8u + 16u);  // heap_len: the payload ends it

  struct Case {
    const char* what;
    std::size_t at;
    int width;
    std::uint64_t value;
  };
  // Each patch must give kBlobRange. A length of 17 overruns heap_len (24) by one. Bit 30 is set.
  // An inline value claims 13 bytes. Offset 25 puts a 16-byte payload past 24. An offset near 2^64
  // wraps once the length is added.
  const Case cases[] = {
      {"one byte longer than the heap holds", ref, 4, 17u | 0x80000000u},
      {"reserved bit 30", ref, 4, 16u | 0x80000000u | 0x40000000u},
      {"inline claiming 13 bytes", ref, 4, 13},
      {"payload offset past heap_len", ref + 8, 8, 25},
      {"payload offset wrapping", ref + 8, 8, ~std::uint64_t{0} - 4},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bad = image;
    test::put_le(bad, c.at, c.width, c.value);
    EXPECT_EQ(name_of(bad).error(), Code::kBlobRange) << c.what;
  }
}

}  // namespace
}  // namespace qrm
