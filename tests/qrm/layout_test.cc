// The bytes of a created file, checked against values computed here from the layout rules, so
// that the format cannot drift silently. Numbers are read with the test's own little-endian
// helper and hashes are built from messages spelled out byte by byte.
#include <gtest/gtest.h>

#include "hashing/crc32c.h"
#include "hashing/sha256.h"
#include "platform/system.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace qrm {
namespace {

using test::le;

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

TEST(QrmLayout, CreatedFileAndFirstCommitMatchTheRulesByteForByte) {
  test::TempDir dir;
  const std::string path = dir.path("layout.qrm");
  // BOOL, U64, TEXT, FIXED_BYTES(16), no nullable field: TEXT at 16, U64 at 32, BOOL at 40,
  // FIXED_BYTES at 41, stride 64, record alignment 2^4.
  const FieldSpec specs[] = {test::field("b", tag::kBool), test::field("n", tag::kU64),
                             test::field("t", tag::kText), test::field("f", tag::kFixedBytes, 16)};
  const auto before_us = static_cast<std::uint64_t>(platform::wall_clock_us());
  auto writer = create_table(path, specs, 4);
  ASSERT_TRUE(writer.has_value());
  const auto after_us = static_cast<std::uint64_t>(platform::wall_clock_us());

  std::vector<std::uint8_t> f = test::read_bytes(path);
  // records_offset = max(0x5000, roundup(0x4000 + 4 * 64)) = 0x5000; heap_offset =
  // roundup(0x5000 + 4 * 64) = 0x6000, where the file ends.
  ASSERT_EQ(f.size(), 0x6000u);
  const std::uint8_t magic[] = {0xDB, 'Q', 'R', 'M', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(std::equal(magic, magic + 8, f.begin()));
  EXPECT_EQ(le(f, 8, 2), 1u);        // format_major
  EXPECT_EQ(le(f, 10, 2), 0u);       // format_minor
  EXPECT_EQ(le(f, 12, 4), 0u);       // flags
  EXPECT_EQ(le(f, 16, 8), 1u);       // required_features: has a heap
  EXPECT_EQ(le(f, 24, 8), 0u);       // optional_features
  EXPECT_EQ(le(f, 32, 8), 0x5000u);  // records_offset
  EXPECT_EQ(le(f, 40, 8), 0u);
  EXPECT_EQ(le(f, 48, 4), 64u);      // stride
  EXPECT_EQ(le(f, 52, 4), 4u);       // field_count
  EXPECT_EQ(le(f, 56, 4), 0u);       // null_bitmap_len
  EXPECT_EQ(le(f, 60, 4), 4u);       // record_align_log2
  EXPECT_EQ(le(f, 64, 8), 0x4000u);  // schema_offset
  EXPECT_EQ(le(f, 72, 4), 256u);     // schema_len
  EXPECT_EQ(le(f, 76, 4), crc32c(std::span(f).subspan(0x4000, 256)));
  EXPECT_EQ(le(f, 88, 8), 1u);        // identity_tag
  EXPECT_EQ(f[96 + 6] & 0xF0, 0x70);  // version-7 layout
  EXPECT_EQ(f[96 + 8] & 0xC0, 0x80);
  const std::uint64_t created = le(f, 112, 8);
  EXPECT_GE(created, before_us);
  EXPECT_LE(created, after_us);
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | f[96 + i];
  EXPECT_EQ(ms, created / 1000);
  const std::uint32_t header_crc = crc32c(std::span(f).first(120));
  EXPECT_EQ(le(f, 120, 4), header_crc);
  EXPECT_EQ(le(f, 124, 4), static_cast<std::uint32_t>(~header_crc));
  EXPECT_TRUE(std::all_of(f.begin() + 128, f.begin() + 0x1000, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 128, f.begin() + 0x3000));

  // Commit block A: generation 1, no rows, reserved_one 1, heap at 0x6000, row_cap 4, no
  // trailer. Slot B is empty.
  EXPECT_EQ(le(f, 0x1000, 8), 1u);
  EXPECT_EQ(le(f, 0x1008, 8), 0u);
  EXPECT_EQ(le(f, 0x1010, 8), 0u);
  EXPECT_EQ(le(f, 0x1018, 8), 1u);
  EXPECT_EQ(le(f, 0x1020, 8), 0u);
  EXPECT_EQ(le(f, 0x1028, 8), 0x6000u);
  EXPECT_EQ(le(f, 0x1030, 8), 4u);
  EXPECT_EQ(le(f, 0x1038, 4), 0u);
  EXPECT_EQ(le(f, 0x103C, 4), crc32c(std::span(f).subspan(0x1000, 60)));
  EXPECT_TRUE(std::all_of(f.begin() + 0x2000, f.begin() + 0x3000, [](auto b) { return b == 0; }));

  // Schema entries: tag, flags, offset, width, declared_len, hint, null_bit, scale, align,
  // name.
  struct Entry {
    std::uint8_t tag;
    std::uint32_t offset, width, declared;
    std::uint16_t hint;
    std::uint8_t align;
    char name;
  };
  const Entry entries[] = {{1, 40, 1, 0, 0, 0, 'b'},
                           {5, 32, 8, 0, 0, 3, 'n'},
                           {128, 16, 16, 0, 1, 4, 't'},
                           {81, 41, 16, 16, 0, 0, 'f'}};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t e = 0x4000 + 64 * i;
    EXPECT_EQ(f[e], entries[i].tag) << i;
    EXPECT_EQ(le(f, e + 2, 2), 0u) << i;
    EXPECT_EQ(le(f, e + 4, 4), entries[i].offset) << i;
    EXPECT_EQ(le(f, e + 8, 4), entries[i].width) << i;
    EXPECT_EQ(le(f, e + 12, 4), entries[i].declared) << i;
    EXPECT_EQ(le(f, e + 16, 2), entries[i].hint) << i;
    EXPECT_EQ(le(f, e + 18, 2), 0xFFFFu) << i;
    EXPECT_EQ(f[e + 20], 0) << i;
    EXPECT_EQ(f[e + 21], entries[i].align) << i;
    EXPECT_EQ(f[e + 22], 1) << i;
    EXPECT_EQ(f[e + 24], entries[i].name) << i;
    EXPECT_TRUE(std::all_of(f.begin() + e + 25, f.begin() + e + 64, [](auto b) { return b == 0; }));
  }

  // One row with a 13-byte TEXT value, committed.
  const std::string text = "hello, world!";
  std::uint8_t fixed[16];
  for (int i = 0; i < 16; ++i) fixed[i] = static_cast<std::uint8_t>(0xF0 + i);
  const Value values[] = {Value::boolean(true), Value::number64(0x0102030405060708),
                          Value::variable(text),
                          Value::fixed(std::span<const std::uint8_t>(fixed))};
  ASSERT_EQ(append_row(*writer, values), 0u);
  ASSERT_EQ(commit(*writer), 2u);
  f = test::read_bytes(path);

  // The record at 0x5000.
  std::vector<std::uint8_t> record(64, 0);
  record[0] = 0x01;
  record[1] = 0x5B;  // LIVE
  record[16] = 13;
  record[19] = 0x80;  // length | out-of-line
  std::copy_n(text.begin(), 4, record.begin() + 20);
  record[24] = 8;  // payload offset: past the blob header
  for (int i = 0; i < 8; ++i) record[32 + i] = static_cast<std::uint8_t>(8 - i);
  record[40] = 1;
  std::copy_n(fixed, 16, record.begin() + 41);
  const std::uint32_t seed = static_cast<std::uint32_t>(1 ^ le(f, 96, 4) ^ 0);
  test::put_le(record, 4, 4, crc32c(std::span(record).subspan(8), seed));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), f.begin() + 0x5000));

  // The heap blob at 0x6000: length 13, owning field 2, payload padded to 16.
  EXPECT_EQ(le(f, 0x6000, 4), 13u);
  EXPECT_EQ(le(f, 0x6004, 4), 2u);
  EXPECT_EQ(std::string(f.begin() + 0x6008, f.begin() + 0x6008 + 13), text);
  EXPECT_TRUE(std::all_of(f.begin() + 0x6015, f.begin() + 0x6018, [](auto b) { return b == 0; }));

  // Generation 2 in slot B, with its trailer.
  const std::size_t b = 0x2000;
  EXPECT_EQ(le(f, b, 8), 2u);
  EXPECT_EQ(le(f, b + 8, 8), 1u);
  EXPECT_EQ(le(f, b + 16, 8), 1u);
  EXPECT_EQ(le(f, b + 24, 8), 1u);
  EXPECT_EQ(le(f, b + 32, 8), 24u);  // heap_len: 8 + 16
  EXPECT_EQ(le(f, b + 40, 8), 0x6000u);
  EXPECT_EQ(le(f, b + 48, 8), 4u);
  EXPECT_EQ(le(f, b + 56, 4), 8u);
  EXPECT_EQ(le(f, b + 60, 4), crc32c(std::span(f).subspan(b, 60)));
  EXPECT_EQ(le(f, 0x1000, 8), 1u);  // generation 1 untouched in slot A

  // The mero digest: leaf of the row, schema hash, digest; all messages spelled out.
  std::vector<std::uint8_t> leaf_message = {0x00};
  append_u64(leaf_message, 4);
  auto cell = [&](std::string_view name, std::span<const std::uint8_t> value) {
    append_u64(leaf_message, name.size());
    append_text(leaf_message, name);
    leaf_message.push_back(1);
    append_u64(leaf_message, value.size());
    leaf_message.insert(leaf_message.end(), value.begin(), value.end());
  };
  const std::uint8_t one = 1;
  const std::uint8_t number[] = {8, 7, 6, 5, 4, 3, 2, 1};
  cell("b", std::span(&one, 1));
  cell("n", number);
  cell("t", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  cell("f", fixed);
  const Digest leaf = sha256(leaf_message);

  std::vector<std::uint8_t> schema_message;
  append_u64(schema_message, 4);
  struct Hashed {
    char name;
    std::uint8_t tag;
    std::uint32_t declared;
    std::uint16_t hint;
  };
  for (const Hashed& h : {Hashed{'b', 1, 0, 0}, Hashed{'n', 5, 0, 0}, Hashed{'t', 128, 0, 1},
                          Hashed{'f', 81, 16, 0}}) {
    append_u64(schema_message, 1);
    schema_message.push_back(static_cast<std::uint8_t>(h.name));
    schema_message.push_back(h.tag);
    schema_message.push_back(0);
    for (int i = 0; i < 4; ++i)
      schema_message.push_back(static_cast<std::uint8_t>(h.declared >> (8 * i)));
    schema_message.push_back(static_cast<std::uint8_t>(h.hint));
    schema_message.push_back(static_cast<std::uint8_t>(h.hint >> 8));
    schema_message.push_back(0);  // scale
    schema_message.push_back(0);  // not nullable
  }
  const Digest schema = sha256(schema_message);

  std::vector<std::uint8_t> digest_message = {'M', 'E', 'R', 'O', 0x01};
  append_u64(digest_message, 32);
  digest_message.insert(digest_message.end(), schema.begin(), schema.end());
  append_u64(digest_message, 8);
  append_u64(digest_message, 1);
  digest_message.insert(digest_message.end(), leaf.begin(), leaf.end());  // root of one leaf
  const Digest digest = sha256(digest_message);

  const std::size_t t = b + 64;
  EXPECT_EQ(std::string(f.begin() + t, f.begin() + t + 4), "MERO");
  EXPECT_EQ(le(f, t + 4, 4), 1u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), f.begin() + t + 8));
  EXPECT_EQ(le(f, t + 40, 8), 1u);
  EXPECT_EQ(le(f, t + 48, 4), crc32c(std::span(f).subspan(t, 48)));
}

}  // namespace
}  // namespace qrm
