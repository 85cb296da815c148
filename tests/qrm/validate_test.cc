// Every open-time refusal, reached by a crafted file: a valid table is written, one rule is
// broken byte by byte (resealing the checksum that covers the change, so that the intended
// check is the one that fires), and the code of the first failing check is expected.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "qrm-core/io_cause.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"
#include "tests/support/special_files.h"

namespace qrm {
namespace {

using Image = std::vector<std::uint8_t>;
using test::put_le;

// id U64 @48, name TEXT @16, note BYTES nullable @32 (null bit 0), code FIXED_BYTES(8) @56;
// stride 64, null_bitmap_len 1, row_cap 8, 5 rows, one commit (generation 2 in slot B).
Image heap_table(const test::TempDir& dir) {
  // The counter gives each call its own file name. Several calls share one TempDir (three in the
  // writer test), and create_table refuses a path that already exists.
  static int made = 0;
  const std::string path = dir.path("base" + std::to_string(made++) + ".qrm");
  auto writer = create_table(path, test::heap_schema(), 8);
  // A failed create is recorded and an empty image is returned.
  if (!writer) {
    ADD_FAILURE() << "create: " << error_name(writer.error());
    return {};
  }
  for (std::uint64_t n = 0; n < 5; ++n) {
    const test::HeapRow row(n);
    EXPECT_TRUE(append_row(*writer, row.values()).has_value());
  }
  EXPECT_TRUE(commit(*writer).has_value());
  return test::read_bytes(path);
}

// These are the layout offsets the cases rely on. Commit slot A is at 0x1000, slot B at 0x2000 and
// the superblock copy at 0x3000. Schema entries are 64 bytes each from 0x4000, and records start
// at 0x5000. kId to kCode are entry indices in schema order.
constexpr std::size_t kSlotB = 0x2000;
constexpr std::size_t entry(std::size_t i) { return 0x4000 + 64 * i; }
constexpr std::size_t kId = 0, kName = 1, kNote = 2, kCode = 3;

// Patch helpers: each returns a mutation that leaves every other checksum valid.
std::function<void(Image&)> superblock(std::size_t at, int width, std::uint64_t value) {
  return [=](Image& f) {
    put_le(f, at, width, value);
    test::reseal_superblock(f);
  };
}
// Same, but only the schema checksum is resealed.
std::function<void(Image&)> schema(std::size_t at, int width, std::uint64_t value) {
  return [=](Image& f) {
    put_le(f, at, width, value);
    test::reseal_schema(f);
  };
}
// at is relative to slot B, which holds the current commit in the base. Block offsets: generation
// 0, record_count 8, heap_len 32, heap_offset 40, row_cap 48. With 5 rows of stride 64,
// record_count 2^60 gives 2^66 bytes and wraps. row_cap 4 is below 5. heap_offset 0x5000 lies
// inside the 8 × 64 record bytes.
std::function<void(Image&)> commit_field(std::size_t at, int width, std::uint64_t value) {
  return [=](Image& f) {
    put_le(f, kSlotB + at, width, value);
    test::reseal_commit(f, kSlotB);
  };
}
// Appends chunk bytes after the entries and grows schema_len to cover them.
std::function<void(Image&)> chunks(std::vector<std::uint8_t> bytes) {
  // The chunks go at entry(4), just past the four entries. schema_len at offset 72 becomes 256
  // (four 64-byte entries) plus their size.
  return [=](Image& f) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + entry(4));
    put_le(f, 72, 4, 256 + bytes.size());
    test::reseal_schema(f);
  };
}
// A chunk is a 16-byte header (type at 0, length at 4, flags byte at 8) followed by zero payload
// rounded up to 16. For example, chunk(7, 5, 0) is 16 + 16 = 32 bytes. Flags 1 is the value the
// critical-chunk case uses.
std::vector<std::uint8_t> chunk(std::uint32_t type, std::uint32_t length, std::uint8_t flags) {
  std::vector<std::uint8_t> c(16 + (length + 15) / 16 * 16, 0);
  put_le(c, 0, 4, type);
  put_le(c, 4, 4, length);
  c[8] = flags;
  return c;
}
std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One crafted file. mutate is applied to a fresh copy of the base, and want is the refusal code,
// or nullopt if the file must open.
struct Case {
  const char* what;
  std::function<void(Image&)> mutate;
  std::optional<Code> want;  // nullopt: the file opens
};

// Each case breaks one rule of the same five-row base. Where a case breaks two, the expected code
// shows which check runs first. Superblock offsets written below: format_major 8, format_minor 10,
// required_features 16, records_offset 32, stride 48, field_count 52, null_bitmap_len 56, record
// alignment 60, schema_offset 64 and schema_len 72. The record alignment and the entry alignment
// are stored as power-of-two exponents, so 3 means 8 and 7 means 128.
TEST(QrmValidate, EachRuleRefusesWithItsCodeInOrder) {
  test::TempDir dir;
  // Schema-region arithmetic: the region starts at 0x4000 and is 256 bytes long, which holds four
  // entries, so field_count 5 overflows it. schema_len 0x1001 ends at 0x5001, past records_offset
  // 0x5000. ~63 is a multiple of 64, so only the sum can fail. Stride arithmetic: stride 8 falls
  // short of the 64 bytes the fields reach, and 0x1000010 is 16 MiB + 16.
  const Image base = heap_table(dir);
  // Entry layout as the cases use it: tag at 0, flags at 2 (2 sets must-understand), field offset
  // at 4, width at 8, declared_len at 12, null bit at 18 (0xFFFF for none), alignment exponent at
  // 21 and name_len at 22. Name bytes start at 24 in a 40-byte slot, so 41 is too long and every
  // byte after the name must be zero.
  const Case cases[] = {
      // Size and magic.
      {"8,255 bytes with the magic", [](Image& f) { f.resize(8255); }, Code::kTruncated},
      {"8,256 bytes go on to the magic test",
       [](Image& f) {
         // 8,256 = 0x2000 + 64, the end of commit slot B. At that size the length check passes,
         // and the changed first byte is refused as kMagic.
         f.resize(8256);
         f[0] = 'P';
       },
       Code::kMagic},
      {"too short and without magic",
       [](Image& f) {
         // Size is judged before magic, so 100 bytes with a bad first byte still give kTruncated.
         f.resize(100);
         f[0] = 0;
       },
       Code::kTruncated},
      {"CR LF turned into LF", [](Image& f) { f.erase(f.begin() + 4); }, Code::kLineEndingMangled},
      {"other first bytes", [](Image& f) { f[0] = 0x89; }, Code::kMagic},
      // Superblock.
      {"primary damaged, copy intact", [](Image& f) { f[50] ^= 1; }, std::nullopt},
      {"copy damaged, primary intact", [](Image& f) { f[0x3000 + 50] ^= 1; }, std::nullopt},
      {"both superblocks damaged",
       [](Image& f) {
         // Flipping byte 50 in both the primary and the copy leaves no superblock to fall back on.
         f[50] ^= 1;
         f[0x3000 + 50] ^= 1;
       },
       Code::kHeaderCksum},
      {"primary damaged in a file too short for the copy",
       [](Image& f) {
         // 12,415 bytes end inside the copy at 0x3000, so the copy cannot be used and the
         // primary's checksum error is reported.
         f[50] ^= 1;
         f.resize(12415);
       },
       Code::kHeaderCksum},
      {"format_minor 9", superblock(10, 2, 9), std::nullopt},
      {"format_major 2 wins over bad features",
       [](Image& f) {
         // Both format_major and required_features are broken, and kVersion is expected, so the
         // major check comes first.
         put_le(f, 8, 2, 2);
         put_le(f, 16, 8, 6);
         test::reseal_superblock(f);
       },
       Code::kVersion},
      {"required_features 2", superblock(16, 8, 2), Code::kUnsupportedFeature},
      {"required_features 3", superblock(16, 8, 3), Code::kUnsupportedFeature},
      // Commit blocks.
      {"both commit blocks empty",
       [](Image& f) {
         // Both slots are zeroed without any resealing.
         std::fill_n(f.begin() + 0x1000, 64, 0);
         std::fill_n(f.begin() + kSlotB, 64, 0);
       },
       Code::kNoValidCommit},
      // Region offsets and the schema region.
      {"records_offset misaligned", superblock(32, 8, 0x5001), Code::kAlign},
      {"records_offset below 0x3000", superblock(32, 8, 0x2000), Code::kAlign},
      {"schema_offset not a multiple of 64", superblock(64, 8, 0x4010), Code::kAlign},
      {"schema_offset below 0x2000", superblock(64, 8, 0x1000), Code::kAlign},
      {"schema region reaching past records_offset", superblock(72, 4, 0x1001), Code::kTruncated},
      {"schema_offset + schema_len wrapping", superblock(64, 8, ~std::uint64_t{63}),
       Code::kTruncated},
      {"field_count 0", superblock(52, 4, 0), Code::kTooManyFields},
      {"field_count 1025", superblock(52, 4, 1025), Code::kTooManyFields},
      {"more entries than the region holds", superblock(52, 4, 5), Code::kTooManyFields},
      {"schema byte changed, CRC not", [](Image& f) { f[entry(kCode) + 16] ^= 1; },
       Code::kHeaderCksum},
      // Entries, in entry order.
      {"name_len 0", schema(entry(kName) + 22, 1, 0), Code::kUtf8},
      {"name_len 41", schema(entry(kName) + 22, 1, 41), Code::kUtf8},
      {"bytes after the name", schema(entry(kName) + 24 + 10, 1, 'x'), Code::kUtf8},
      {"name not UTF-8", schema(entry(kName) + 24, 1, 0xFF), Code::kUtf8},
      {"reserved tag 135 without must-understand", schema(entry(kCode), 1, 135),
       Code::kUnknownType},
      {"unknown tag 200, must-understand",
       [](Image& f) {
         // Setting flags to 2 makes unknown tag 200 a refusal. The next case leaves the flag
         // clear, and the file opens.
         f[entry(kCode)] = 200;
         f[entry(kCode) + 2] = 2;
         test::reseal_schema(f);
       },
       Code::kUnknownType},
      {"unknown tag 200, may be ignored", schema(entry(kCode), 1, 200), std::nullopt},
      {"extension tag 250 of width 3, must-understand",
       [](Image& f) {
         // Tag 250 with width 3 opens even with the flag set, whereas U64 with width 4 is a type
         // mismatch below.
         f[entry(kCode)] = 250;
         f[entry(kCode) + 2] = 2;
         put_le(f, entry(kCode) + 8, 4, 3);
         test::reseal_schema(f);
       },
       std::nullopt},
      {"U64 of width 4", schema(entry(kId) + 8, 4, 4), Code::kTypeMismatch},
      {"TEXT aligned to 8", schema(entry(kName) + 21, 1, 3), Code::kTypeMismatch},
      {"FIXED_BYTES width differing from declared_len", schema(entry(kCode) + 12, 4, 7),
       Code::kTypeMismatch},
      {"field alignment above 64 bytes",
       [](Image& f) {
         // On tag 250, alignment exponent 7 (128 bytes) is refused as kAlign.
         f[entry(kCode)] = 250;
         f[entry(kCode) + 21] = 7;
         test::reseal_schema(f);
       },
       Code::kAlign},
      {"field of width 0",
       [](Image& f) {
         // Width 0 on tag 250 gives kFieldRange. The range cases that follow move the code field
         // (width 8): to 8, the null bitmap's byte; to 60, so it ends at 68, past stride 64; and
         // to 52, so it overlaps id's bytes 48 to 55. id at 49 is odd.
         f[entry(kCode)] = 250;
         put_le(f, entry(kCode) + 8, 4, 0);
         test::reseal_schema(f);
       },
       Code::kFieldRange},
      {"field inside the null bitmap", schema(entry(kCode) + 4, 4, 8), Code::kFieldRange},
      {"field ending past stride", schema(entry(kCode) + 4, 4, 60), Code::kFieldRange},
      {"field offset not a multiple of its alignment", schema(entry(kId) + 4, 4, 49), Code::kAlign},
      {"nullable field without a null bit", schema(entry(kNote) + 18, 2, 0xFFFF), Code::kNullBit},
      {"null bit past the bitmap", schema(entry(kNote) + 18, 2, 8), Code::kNullBit},
      {"null bit on a non-nullable field", schema(entry(kId) + 18, 2, 0), Code::kNullBit},
      {"two fields sharing bytes", schema(entry(kCode) + 4, 4, 52), Code::kFieldOverlap},
      {"names equal after lower-casing",
       [](Image& f) {
         // For the null-bit cases above, a 1-byte bitmap has bits 0 to 7, so 8 is past it. Here
         // name_len 2, the bytes 'I' and 'D' and a zeroed slot make the second name "ID". That
         // equals "id" once lower-cased, and the refusal is kUtf8, as for the other name faults.
         put_le(f, entry(kName) + 22, 1, 2);
         std::fill_n(f.begin() + entry(kName) + 24, 40, 0);
         f[entry(kName) + 24] = 'I';
         f[entry(kName) + 25] = 'D';
         test::reseal_schema(f);
       },
       Code::kUtf8},
      // Whole-schema rules, from the superblock.
      {"stride 8", superblock(48, 4, 8), Code::kRecordLen},
      {"stride above 16 MiB", superblock(48, 4, 0x1000010), Code::kRecordLen},
      {"stride not a multiple of the record alignment", superblock(48, 4, 72), Code::kRecordLen},
      {"record alignment above 64 bytes", superblock(60, 4, 7), Code::kRecordLen},
      {"null_bitmap_len disagreeing with the nullable fields", superblock(56, 4, 2),
       Code::kNullBit},
      // Chunks.
      {"a non-critical chunk, then the end marker",
       chunks(join(chunk(7, 5, 0), std::vector<std::uint8_t>(16, 0))), std::nullopt},
      {"a critical chunk after a non-critical one", chunks(join(chunk(7, 5, 0), chunk(9, 0, 1))),
       Code::kUnknownCriticalChunk},
      {"a chunk running past the region",
       [](Image& f) {
         // The chunk first fills the region exactly (32 bytes). Its length then becomes 17, which
         // rounds to 32 payload bytes, or 48 in all, past the region's end.
         chunks(chunk(7, 5, 0))(f);
         put_le(f, entry(4) + 4, 4, 17);
         test::reseal_schema(f);
       },
       Code::kTruncated},
      {"bytes after the end marker", chunks([] {
         // The first 16 zero bytes form the end marker. Byte 20 lies in the 16 that follow it. The
         // next case's 8 bytes are too few for a 16-byte header.
         std::vector<std::uint8_t> c(32, 0);
         c[20] = 1;
         return c;
       }()),
       Code::kTruncated},
      {"a short non-zero tail", chunks({0, 0, 0, 0, 0, 0, 0, 9}), Code::kTruncated},
      // The committed extent.
      {"record_count * stride wrapping", commit_field(8, 8, std::uint64_t{1} << 60),
       Code::kOverflow},
      {"row_cap below record_count", commit_field(48, 8, 4), Code::kRecordLen},
      {"records reaching into the heap", commit_field(40, 8, 0x5000), Code::kFieldRange},
      {"heap_offset misaligned", commit_field(40, 8, 0x6008), Code::kAlign},
      {"heap_offset + heap_len wrapping", commit_field(32, 8, ~std::uint64_t{0}), Code::kOverflow},
      {"heap beyond the end of the file", commit_field(32, 8, 1 << 30), Code::kTruncated},
  };
  // Each case mutates its own copy of base and overwrites case.qrm, so no case sees another's
  // changes.
  for (const Case& c : cases) {
    Image image = base;
    c.mutate(image);
    const std::string path = dir.path("case.qrm");
    test::write_bytes(path, image);
    auto table = open_table(path);
    // When the open fails unexpectedly, the refusal is named. An unexpected open is reported on
    // its own branch, since table.error() cannot be read then.
    if (!c.want) {
      EXPECT_TRUE(table.has_value()) << c.what << ": " << error_name(table.error());
    } else if (table.has_value()) {
      ADD_FAILURE() << c.what << ": opened, expected " << error_name(*c.want);
    } else {
      EXPECT_EQ(error_name(table.error()), error_name(*c.want)) << c.what;
    }
    // open_table validates from the file's head before reading the rows; judging the whole
    // image at once gives the same verdict.
    auto whole = open_image(image);
    EXPECT_EQ(whole.has_value(), table.has_value()) << c.what;
    if (!whole && !table) {
      EXPECT_EQ(whole.error(), table.error()) << c.what;
    }
  }
}

TEST(QrmValidate, ReaderReadsUpToTheCommittedExtentWhereverTheSchemaEnds) {
  // 1,000 fields: the schema region ends past the reader's first read of the file.
  test::TempDir dir;
  const std::string path = dir.path("wide.qrm");
  std::vector<FieldSpec> specs;
  // 1,000 one-byte fields take 64,000 bytes of 64-byte schema entries.
  for (int i = 0; i < 1000; ++i) specs.push_back(test::field("f" + std::to_string(i), tag::kU8));
  std::vector<std::uint8_t> bytes(1000);
  std::vector<Value> values;
  // Each Value spans one byte of bytes, so setting bytes[999] before an append changes that row's
  // last field without rebuilding values.
  for (const std::uint8_t& b : bytes) values.push_back(Value::fixed(std::span(&b, 1)));
  {
    // Capacity 0 gives a table without a heap, so the committed extent ends with the last
    // committed record.
    auto writer = create_table(path, specs, 0);
    ASSERT_TRUE(writer.has_value());
    for (std::uint8_t n = 0; n < 5; ++n) {
      bytes[999] = n;
      ASSERT_TRUE(append_row(*writer, values).has_value());
      if (n == 2) {
        ASSERT_TRUE(commit(*writer).has_value());
      }
    }
  }  // rows 3 and 4 were never committed
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value()) << error_name(table.error());
  ASSERT_EQ(table->record_count(), 3u);
  // The reader holds exactly the committed extent, and the file on disk is longer.
  EXPECT_EQ(table->image().size(), table->committed_extent());
  EXPECT_LT(table->committed_extent(), test::read_bytes(path).size());
  EXPECT_EQ(read_cell(*table, 2, 999)->bytes[0], 2);
  EXPECT_EQ(table->fields()[999].name, "f999");
}

TEST(QrmValidate, TableWithoutHeapMustHoldItsCommittedRows) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  const FieldSpec specs[] = {test::field("n", tag::kU32)};
  {
    auto writer = create_table(path, specs, 0);
    for (std::uint32_t n = 0; n < 3; ++n) {
      const Value v[] = {Value::number32(n)};
      ASSERT_TRUE(append_row(*writer, v).has_value());
    }
    ASSERT_TRUE(commit(*writer).has_value());
  }
  Image image = test::read_bytes(path);
  // stride is read from superblock offset 48.
  const std::uint64_t stride = test::le(image, 48, 4);
  image.resize(0x5000 + 3 * stride);  // exactly the committed extent
  test::write_bytes(path, image);
  ASSERT_TRUE(open_table(path).has_value());
  // Removing one byte cuts into the last committed record, so the open is refused as kTruncated.
  image.pop_back();
  test::write_bytes(path, image);
  EXPECT_EQ(open_table(path).error(), Code::kTruncated);
}

TEST(QrmValidate, CurrentCommitIsTheLargerGenerationAndAWinsATie) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    auto writer = create_table(path, test::heap_schema(), 8);
    for (std::uint64_t n = 0; n < 3; ++n) {
      const test::HeapRow row(n);
      ASSERT_TRUE(append_row(*writer, row.values()).has_value());
      ASSERT_TRUE(commit(*writer).has_value());  // generations 2 (B), 3 (A), 4 (B)
    }
  }
  Image image = test::read_bytes(path);
  auto opened = [&](const Image& bytes) {
    test::write_bytes(path, bytes);
    return open_table(path);
  };
  // Three commits leave generation 4 in slot B as the largest.
  EXPECT_EQ(opened(image)->commit().generation, 4u);
  Image tie = image;  // B claims generation 3 too: A (generation 3, 2 rows) wins
  put_le(tie, kSlotB, 8, 3);
  test::reseal_commit(tie, kSlotB);
  EXPECT_EQ(opened(tie)->commit_slot(), layout::kCommitSlotA);
  EXPECT_EQ(opened(tie)->record_count(), 2u);
  Image only_b = image;
  // With slot A zeroed, B is the only valid block.
  std::fill_n(only_b.begin() + 0x1000, 64, 0);
  EXPECT_EQ(opened(only_b)->commit_slot(), layout::kCommitSlotB);
}

TEST(QrmValidate, WriterUsesOnlyThePrimarySuperblock) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  Image image = heap_table(dir);
  // Byte 50 lies in the primary superblock. The reader opens from the copy, while the writer
  // refuses with kHeaderCksum.
  image[50] ^= 1;
  test::write_bytes(path, image);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->superblock_from_copy());
  EXPECT_EQ(open_writer(path).error(), Code::kHeaderCksum);
  // The writer's own head checks: no line-ending tripwire, and a short head is truncated.
  image = heap_table(dir);
  // Erasing byte 4 turns CR LF into LF. The writer reports kMagic here, not kLineEndingMangled.
  image.erase(image.begin() + 4);
  test::write_bytes(path, image);
  EXPECT_EQ(open_writer(path).error(), Code::kMagic);
  image = heap_table(dir);
  // 16,383 bytes stop one byte before 0x4000, where the schema entries start.
  image.resize(16383);
  test::write_bytes(path, image);
  EXPECT_EQ(open_writer(path).error(), Code::kTruncated);
}

// Lengths a file claims are judged before they size anything: a table larger than the store
// reads into memory or moves (valid, and sparse, so it costs nothing on disk) is refused by the
// reader and the writer with QRM_E_IO at once, while a mapped reader, which copies nothing, still
// opens it. Nor is a table in a FIFO waited on.
TEST(QrmValidate, TablesTooLargeToHoldOrNotFilesAreRefusedAtOnce) {
  test::TempDir dir;
  // 2^40 bytes is one TiB.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const std::string fifo = dir.path("fifo.qrm");
  test_support::make_fifo(fifo);
  struct Case {
    const char* what;
    std::string path;
    std::function<void(Image&)> mutate;  // then the file is stretched, sparse, to `length`
    std::uint64_t length;
    const char* cause;
    bool writer;               // open_writer is refused too
    std::optional<bool> maps;  // open_mapped opens it (nullopt: too slow to find out)
  };
  // In the heap case, heap_len is 2^40 and the file is stretched to 0x6000 + 2^40, so the heap
  // lies inside the file. The refusal therefore comes from size alone.
  const Case cases[] = {
      {"a committed heap of 2^40 bytes", dir.path("heap.qrm"), commit_field(32, 8, huge),
       0x6000 + huge, "File too large", true, true},
      // The writer reads the head through a mapping, which costs no memory.
      {"a schema region reaching past 4 GiB", dir.path("schema.qrm"),
       [](Image& f) {
         // records_offset 2^40 and schema_len 0xFFFFFFC0, a multiple of 64, describe a schema
         // region of about 4 GiB that ends long before the records.
         put_le(f, 32, 8, huge);        // records_offset
         put_le(f, 72, 4, 0xFFFFFFC0);  // schema_len
         test::reseal_superblock(f);
       },
       huge, "File too large", false, std::nullopt},
      {"a FIFO", fifo, nullptr, 0, "not a regular file", true, false},
  };
  const Image base = heap_table(dir);
  for (const Case& c : cases) {
    // The FIFO case has no mutate, so the FIFO made above is opened as it is.
    if (c.mutate) {
      Image image = base;
      c.mutate(image);
      test::write_bytes(c.path, image);
      test_support::make_sparse_file(c.path, c.length);
    }
    // The reader is tried first, then the writer where c.writer is set.
    for (const bool writer : {false, true}) {
      if (writer && !c.writer) continue;
      std::optional<Code> refused;
      std::optional<platform::OsError> cause;
      const bool prompt = test_support::returns_within(std::chrono::seconds(10),
                                                       [&] {
                                                         // The cause is cleared first, so last_io_cause
                                                         // reports this open's cause rather than a leftover
                                                         // one.
                                                         clear_io_cause();
                                                         if (writer) {
                                                           if (auto w = open_writer(c.path); !w)
                                                             refused = w.error();
                                                         } else {
                                                           if (auto t = open_table(c.path); !t)
                                                             refused = t.error();
                                                         }
                                                         cause = last_io_cause();
                                                       },
                                                       {fifo});
      ASSERT_TRUE(prompt) << c.what << (writer ? " (writer)" : "") << " was waited on";
      ASSERT_TRUE(refused.has_value()) << c.what << (writer ? " (writer)" : "") << " opened";
      EXPECT_EQ(error_name(*refused), error_name(Code::kIo)) << c.what;
      ASSERT_TRUE(cause.has_value()) << c.what;
      EXPECT_EQ(cause->message, c.cause) << c.what << (writer ? " (writer)" : "");
    }
    // nullopt skips the mapped open. The FIFO case expects open_mapped to fail, and the heap case
    // expects it to open.
    if (!c.maps) continue;
    std::optional<bool> mapped;
    ASSERT_TRUE(test_support::returns_within(
        std::chrono::seconds(10), [&] { mapped = open_mapped(c.path).has_value(); }, {fifo}));
    EXPECT_EQ(mapped, c.maps) << c.what;
  }
}

}  // namespace
}  // namespace qrm
