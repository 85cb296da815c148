// The qrm operator tool, run as a child process.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "qrm-core/layout.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "qrm-tool/qrm_tool.h"
#include "tests/qrm/test_util.h"
#include "tests/support/child_environment.h"
#include "tests/support/special_files.h"
#include "wire/json.h"

namespace qrm {
namespace {

// Runs the tool binary through clean_child with the given arguments and stdin, allowing up to 60
// seconds. A run that cannot be made is flagged and yields an empty RunResult, so the caller's own
// checks still run and fail.
platform::RunResult run_tool(std::vector<std::string> args, std::string_view input = "") {
  const platform::SpawnOptions options = test_support::clean_child(QRM_TOOL, std::move(args));
  auto result = platform::run_to_end(options, input, std::chrono::milliseconds(60000));
  EXPECT_TRUE(result.has_value());
  return result ? *result : platform::RunResult{};
}

TEST(QrmTool, InfoRowsVerifyAndDigest) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    auto writer = create_table(path, test::heap_schema(), 4);
    ASSERT_TRUE(writer.has_value());
    for (std::uint64_t n = 0; n < 6; ++n) {
      ASSERT_TRUE(append_row(*writer, test::HeapRow(n).values()).has_value());
    }
    ASSERT_TRUE(commit(*writer).has_value());
    // Row 4 is tombstoned in a second commit. The file therefore reaches generation 3 with 6
    // records and 5 live, which info must report.
    ASSERT_TRUE(tombstone_row(*writer, 4).has_value());
    ASSERT_TRUE(commit(*writer).has_value());
  }
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());

  const auto info = run_tool({"info", path});
  EXPECT_EQ(info.status.code, 0);
  EXPECT_NE(info.out.find("generation 3"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("record_count 6 live_count 5"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("note BYTES"), std::string::npos) << info.out;
  // The trailer digest info prints must equal the one table_digest computes in this process.
  EXPECT_NE(info.out.find("trailer: digest " + digest_hex(table_digest(*table)->digest)),
            std::string::npos);

  std::string rows;
  // The rows listing leaves out tombstoned row 4. Every other row must appear as row_json's JSON,
  // one line each, in row order and byte for byte.
  for (std::uint64_t r : {0, 1, 2, 3, 5}) rows += wire::json_write(row_json(*table, r)) + "\n";
  const auto listed = run_tool({"rows", path});
  EXPECT_EQ(listed.status.code, 0);
  EXPECT_EQ(listed.out, rows);

  const auto digest = run_tool({"digest", path});
  EXPECT_EQ(digest.status.code, 0);
  EXPECT_EQ(digest.out, digest_hex(table_digest(*table)->digest) + "\n");

  const auto clean = run_tool({"verify", path});
  EXPECT_EQ(clean.status.code, 0) << clean.out;
  // Verify counts all six records, tombstoned ones included, and five of them live.
  EXPECT_NE(clean.out.find("ok: 6 rows, 5 live"), std::string::npos) << clean.out;

  // A damaged row is found and named; the rest of the table still reads.
  std::vector<std::uint8_t> image = test::read_bytes(path);
  // This is 50 bytes past the start of record 1 when the stride is 64. Verify must name row 1 with
  // the data checksum code and exit 1.
  image[0x5000 + 64 + 50] ^= 1;
  test::write_bytes(path, image);
  const auto damaged = run_tool({"verify", path});
  EXPECT_EQ(damaged.status.code, 1);
  EXPECT_NE(damaged.out.find("row 1: QRM_E_DATA_CKSUM — A row whose seeded CRC fails loses "
                             "ITSELF, never the table."),
            std::string::npos)
      << damaged.out;
  // digest also refuses, with exit 1, while any row fails its checksum.
  EXPECT_EQ(run_tool({"digest", path}).status.code, 1);

  // A changed first byte fails the magic check. info then refuses with exit 1 and puts the message
  // on stderr, not stdout.
  image[0] = 'X';
  test::write_bytes(path, image);
  const auto refused = run_tool({"info", path});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("QRM_E_MAGIC — A file that does not begin with the eight magic "
                             "bytes is not QRM."),
            std::string::npos)
      << refused.err;

  // Usage errors, an unknown command or a missing path, exit 2, apart from 1 for a refused table.
  EXPECT_EQ(run_tool({"frobnicate", path}).status.code, 2);
  EXPECT_EQ(run_tool({"info"}).status.code, 2);
}

// What row checksums cannot see, the commit's digest does: a heap value changed on disk and a
// row marked dead behind the writers' backs. A writer that stopped between a tombstone and its
// commit left a sound file, reported but not refused.
TEST(QrmTool, VerifyComparesTheLiveRowsWithTheCommitsDigest) {
  test::TempDir dir;
  const std::string path = dir.path("t.qrm");
  {
    auto writer = create_table(path, test::heap_schema(), 8);
    ASSERT_TRUE(writer.has_value());
    for (std::uint64_t n = 0; n < 3; ++n) {  // names long enough to live in the heap
      ASSERT_TRUE(append_row(*writer, test::HeapRow(n + 20).values()).has_value());
    }
    ASSERT_TRUE(commit(*writer).has_value());
  }
  const std::vector<std::uint8_t> good = test::read_bytes(path);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  // The test needs heap data, or the heap-byte case would have nothing to damage.
  ASSERT_GT(table->commit().heap_len, 0u);
  // The last heap byte: a value's payload, or the blob padding after it.
  const std::uint64_t heap_end = table->commit().heap_offset + table->commit().heap_len;
  // Row 1's state word lies at the records offset plus one stride plus the state word's place
  // within a record.
  const std::uint64_t row_1_state =
      table->superblock().records_offset + table->superblock().stride + layout::record::kStateWord;
  ASSERT_EQ(run_tool({"verify", path}).status.code, 0);

  struct Case {
    const char* what;
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };
  // heap_end - 9 lands inside the last heap value or its padding. The second case writes the
  // tombstoned state into row 1 so that it reads as a dead row. Neither change is a row checksum
  // failure, yet verify must report it against the commit's digest and exit 1.
  const Case cases[] = {
      {"a heap byte", heap_end - 9, {0x5A}},
      {"a state word",
       row_1_state,
       {static_cast<std::uint8_t>(layout::kStateTombstoned),
        static_cast<std::uint8_t>(layout::kStateTombstoned >> 8)}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image = good;
    ASSERT_LE(c.at + c.bytes.size(), image.size()) << c.what;
    // Each patch must really change the byte, or the case would pass without testing anything.
    ASSERT_NE(image[c.at], c.bytes[0]) << c.what;
    std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(c.at));
    test::write_bytes(path, image);
    const auto damaged = run_tool({"verify", path});
    EXPECT_EQ(damaged.status.code, 1) << c.what << "\n" << damaged.out;
    EXPECT_NE(damaged.out.find("digest: QRM_E_DATA_CKSUM"), std::string::npos) << damaged.out;
  }

  test::write_bytes(path, good);
  {
    // Row 1 is tombstoned and the writer is dropped without a commit, so the tombstone is on the
    // file while the commit's digest still counts the row. verify accepts with exit 0, says the
    // row is not yet counted, and reports 2 live.
    auto writer = open_writer(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(tombstone_row(*writer, 1).has_value());
  }  // dropped before a commit
  const auto pending = run_tool({"verify", path});
  EXPECT_EQ(pending.status.code, 0) << pending.out;
  EXPECT_NE(pending.out.find("not yet counted"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("ok: 3 rows, 2 live"), std::string::npos) << pending.out;
}

// What the store cannot hold or must not wait on is a refusal like any other: a FIFO, and a
// valid table whose committed heap claims 2^40 bytes of a sparse file.
TEST(QrmTool, VerifyRefusesAFifoAndATableTooLargeToRead) {
  test::TempDir dir;
  const std::string fifo = dir.path("fifo.qrm");
  test_support::make_fifo(fifo);
  const std::string huge = dir.path("huge.qrm");
  {
    auto writer = create_table(huge, test::heap_schema(), 4);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(append_row(*writer, test::HeapRow(20).values()).has_value());
    ASSERT_TRUE(commit(*writer).has_value());  // generation 2, in slot B
  }
  std::vector<std::uint8_t> image = test::read_bytes(huge);
  // The commit block at 0x2000 is given a heap_len of 2^40 and a fresh CRC, so it stays valid. The
  // file is then extended as a sparse file to heap_offset + 2^40, so the claimed heap lies within
  // the file without taking disk space.
  const std::uint64_t heap_offset = test::le(image, 0x2000 + 40, 8);
  test::put_le(image, 0x2000 + 32, 8, std::uint64_t{1} << 40);
  test::reseal_commit(image, 0x2000);
  test::write_bytes(huge, image);
  test_support::make_sparse_file(huge, heap_offset + (std::uint64_t{1} << 40));

  // Both paths must end within 20 seconds, with timed_out false, exit 1 and a stderr line that
  // begins with the path and QRM_E_IO.
  for (const std::string& path : {fifo, huge}) {
    const platform::SpawnOptions options = test_support::clean_child(QRM_TOOL, {"verify", path});
    auto result = platform::run_to_end(options, "", std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out) << path;
    EXPECT_EQ(result->status.code, 1) << path;
    EXPECT_TRUE(result->err.starts_with("qrm: " + path + ": QRM_E_IO")) << result->err;
  }
}

// Every kind of cell the tool writes: names, hints, scales, nullable fields, fixed lengths and a
// tag the registry knows without naming it.
constexpr std::string_view kSchemaJson =
    "[\n"
    "  {\"name\":\"name\",\"type\":\"TEXT\",\"hint\":1},\n"
    "  {\"name\":\"note\",\"type\":\"BYTES\",\"nullable\":true},\n"
    "  {\"name\":\"count\",\"type\":\"U64\"},\n"
    "  {\"name\":\"delta\",\"type\":\"I16\"},\n"
    "  {\"name\":\"code\",\"type\":\"FIXED_BYTES\",\"len\":4},\n"
    "  {\"name\":\"tag\",\"type\":\"FIXED_TEXT\",\"len\":6,\"nullable\":true},\n"
    "  {\"name\":\"on\",\"type\":\"BOOL\"},\n"
    "  {\"name\":\"at\",\"type\":\"TIMESTAMP64\"},\n"
    "  {\"name\":\"tod\",\"type\":\"TIME64\",\"scale\":3},\n"
    "  {\"name\":\"wide\",\"type\":\"U128\"},\n"
    "  {\"name\":\"raw\",\"type\":68}\n"
    "]\n";

// Mirrors kSchemaJson field for field, including TIME64 scale 3 and the bare tag 68. A table the
// tool creates from that JSON can therefore have the same digest as the reference.
std::vector<FieldSpec> seed_schema() {
  std::vector<FieldSpec> specs{test::field("name", tag::kText),
                               test::field("note", tag::kBytes, 0, true),
                               test::field("count", tag::kU64),
                               test::field("delta", tag::kI16),
                               test::field("code", tag::kFixedBytes, 4),
                               test::field("tag", tag::kFixedText, 6, true),
                               test::field("on", tag::kBool),
                               test::field("at", tag::kTimestamp64),
                               test::field("tod", tag::kTime64),
                               test::field("wide", tag::kU128),
                               test::field("raw", 68)};
  // Field 8 is "tod", given scale 3 as in the JSON.
  specs[8].scale = 3;
  return specs;
}

// Line 2 is blank and skipped. A U64 above 2^53 and a U128 come as hex, least significant byte
// first; missing members are null.
constexpr std::string_view kSeedRows =
    R"({"name":"phonebook","note":"0xdeadbeef","count":"0x0100000000002000","delta":-2,)"
    R"("code":"0x00ff10aa","tag":"lan","on":true,"at":-5,"tod":86399999,)"
    R"("wide":"0x0102030405060708090a0b0c0d0e0f10","raw":7})"
    "\n  \n"
    R"({"name":"a name longer than twelve bytes","count":0,"delta":300,"code":"0x00000000",)"
    R"("on":false,"at":1700000000000000,"tod":0,"wide":"0xff000000000000000000000000000000",)"
    R"("raw":0})"
    "\n"
    R"({"name":"","note":"0x","count":1,"delta":0,"code":"0x01020304","tag":"","on":true,)"
    R"("at":0,"tod":1,"wide":"0x00000000000000000000000000000000","raw":"0x0000000000000080"})";

// The same three rows written through the store itself.
void write_seed_reference(const std::string& path) {
  auto writer = create_table(path, seed_schema(), 8);
  ASSERT_TRUE(writer.has_value());
  const std::string deadbeef("\xde\xad\xbe\xef");
  const std::string wide1("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  const std::string wide2 = std::string(1, '\xff') + std::string(15, '\0');
  const std::string zero16(16, '\0');
  // Each Value is the raw cell its JSON member should produce. The count hex, read least
  // significant byte first, is 2^53 + 1. A delta of -2 is fe ff and 300 is 2c 01. "lan" is padded
  // with zeros to 6 bytes. The raw hex whose last byte is 0x80 is 2^63. A missing member, like
  // note and tag in row 1, is null.
  const std::vector<std::vector<Value>> rows{
      {Value::variable("phonebook"), Value::variable(deadbeef),
       Value::number64((std::uint64_t{1} << 53) + 1), Value::fixed(std::string_view("\xfe\xff", 2)),
       Value::fixed(std::string_view("\x00\xff\x10\xaa", 4)),
       Value::fixed(std::string_view("lan\0\0\0", 6)), Value::boolean(true), Value::signed64(-5),
       Value::number64(86399999), Value::fixed(wide1), Value::number64(7)},
      {Value::variable("a name longer than twelve bytes"), Value::null(), Value::number64(0),
       Value::fixed(std::string_view("\x2c\x01", 2)), Value::fixed(std::string_view("\0\0\0\0", 4)),
       Value::null(), Value::boolean(false), Value::signed64(1700000000000000), Value::number64(0),
       Value::fixed(wide2), Value::number64(0)},
      {Value::variable(""), Value::variable(""), Value::number64(1),
       Value::fixed(std::string_view("\0\0", 2)),
       Value::fixed(std::string_view("\x01\x02\x03\x04", 4)),
       Value::fixed(std::string_view("\0\0\0\0\0\0", 6)), Value::boolean(true), Value::signed64(0),
       Value::number64(1), Value::fixed(zero16), Value::number64(std::uint64_t{1} << 63)}};
  for (const auto& row : rows) ASSERT_TRUE(append_row(*writer, row).has_value());
  ASSERT_TRUE(commit(*writer).has_value());
}

// Returns the digest in hex, or the word "unreadable" or "undigestable". A failure then shows up
// in EXPECT_EQ as a differing string instead of stopping the test.
std::string digest_of(const std::string& path) {
  auto table = open_table(path);
  if (!table) return "unreadable";
  auto digest = table_digest(*table);
  return digest ? digest_hex(digest->digest) : "undigestable";
}

// create, append, rows, schema, create again, append the rows: the second table holds the
// cells the store itself writes for the same rows, and has the first table's digest.
TEST(QrmTool, CreateAppendSchemaAndRowsRoundTrip) {
  test::TempDir dir;
  const std::string schema_path = dir.path("seed.json");
  const std::string first = dir.path("first.qrm");
  const std::string copy = dir.path("copy.qrm");
  const std::string reference = dir.path("reference.qrm");
  test::write_bytes(
      schema_path,
      std::span(reinterpret_cast<const std::uint8_t*>(kSchemaJson.data()), kSchemaJson.size()));
  write_seed_reference(reference);

  // Two rows reserved: the third append grows the table.
  const auto created = run_tool({"create", first, "--schema", schema_path, "--rows", "2"});
  ASSERT_EQ(created.status.code, 0) << created.err;
  // append reads JSON lines from stdin. The blank second line is skipped, so three rows are
  // appended as rows 0 to 2.
  const auto appended = run_tool({"append", first}, kSeedRows);
  ASSERT_EQ(appended.status.code, 0) << appended.err;
  EXPECT_EQ(appended.out, "appended 3 rows (rows 0-2)\n");
  // The tool's table has the same digest as the table the store wrote, which ties the tool's JSON
  // parsing to the store's own cell encoding.
  EXPECT_EQ(digest_of(first), digest_of(reference));

  const auto schema = run_tool({"schema", first});
  ASSERT_EQ(schema.status.code, 0) << schema.err;
  // schema must print kSchemaJson exactly, formatting included, so the printed schema can be fed
  // back to create.
  EXPECT_EQ(schema.out, kSchemaJson);

  const auto listed = run_tool({"rows", first});
  ASSERT_EQ(listed.status.code, 0) << listed.err;
  // The printed schema overwrites the schema file and the rows listing becomes the next append's
  // input, so the second table is made only from what the tool prints.
  test::write_bytes(schema_path, std::span(reinterpret_cast<const std::uint8_t*>(schema.out.data()),
                                           schema.out.size()));
  ASSERT_EQ(run_tool({"create", copy, "--schema", schema_path}).status.code, 0);
  const auto copied = run_tool({"append", copy}, listed.out);
  ASSERT_EQ(copied.status.code, 0) << copied.err;
  EXPECT_EQ(copied.out, "appended 3 rows (rows 0-2)\n");
  EXPECT_EQ(run_tool({"digest", copy}).out, run_tool({"digest", first}).out);
  EXPECT_EQ(digest_of(copy), digest_of(reference));
  auto copy_table = open_table(copy);
  ASSERT_TRUE(copy_table.has_value());
  // Without --rows, create reserves qrm_tool::kDefaultRowCapacity rows.
  EXPECT_EQ(copy_table->commit().row_cap, qrm_tool::kDefaultRowCapacity);

  // Appends continue the row numbers; an input without rows appends nothing and succeeds.
  const auto one_more = run_tool({"append", copy}, R"({"name":"x","count":2,"delta":1,)"
                                                   R"("code":"0x00000000","on":true,"at":1,)"
                                                   R"("tod":2,"wide":"0x00000000000000000000)"
                                                   R"(000000000000","raw":3})");
  EXPECT_EQ(one_more.status.code, 0) << one_more.err;
  // The appended row continues the numbering after the three copied rows.
  EXPECT_EQ(one_more.out, "appended 1 row (row 3)\n");
  // Input of blank lines alone appends zero rows and still exits 0.
  const auto none = run_tool({"append", copy}, "\n\n");
  EXPECT_EQ(none.status.code, 0) << none.err;
  EXPECT_EQ(none.out, "appended 0 rows\n");
}

// The first seed row with the member `key` removed, then added (last) with `value` if any.
std::string seed_row_with(std::string_view key, std::optional<wire::JsonValue> value) {
  // Only the text up to the first newline is parsed, and it is dereferenced on the assumption that
  // it parses.
  const std::string_view first_row = kSeedRows.substr(0, kSeedRows.find('\n'));
  wire::JsonValue row = *wire::json_parse(first_row);
  wire::JsonValue out = wire::JsonValue::object();
  for (const auto& [k, v] : *row.as_object()) {
    if (k != key) out.add(k, v);
  }
  // A re-added member goes last, after every other member of the first row.
  if (value) out.add(std::string(key), *value);
  return wire::json_write(out);
}

// A schema that cannot make a table is refused naming the field, and no file is made; a bad
// row in the middle of the input is refused naming its line and field, and no row of the input
// is appended.
TEST(QrmTool, CreateAndAppendRefuseBadInputWhole) {
  test::TempDir dir;
  const std::string schema_path = dir.path("schema.json");
  auto write_schema = [&](std::string_view text) {
    test::write_bytes(schema_path,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  struct SchemaCase {
    std::string json;
    std::string message;
  };
  // For each case, create must exit 1, print "qrm: <schema path>: " followed by the message on
  // stderr, and leave no table file. Messages are matched as substrings, so some cases give only
  // the start of theirs.
  const SchemaCase schema_cases[] = {
      {R"([{"name":"a","type":"TEXT"})", "not JSON"},
      {R"({"name":"a","type":"TEXT"})", "not a JSON array of fields"},
      {"[]", "a table has 1 to 1024 fields, not 0"},
      {R"([{"name":"a","type":"TEXT"},{"name":"b","type":"TXT"}])",
       R"(field 1 ("b"): unknown type "TXT")"},
      {R"([{"name":"a","type":135}])", R"(field 0 ("a"): type 135 is a reserved)"},
      {R"([{"name":"id","type":"FIXED_BYTES"}])", R"(field 0 ("id"): FIXED_BYTES needs "len")"},
      {R"([{"name":"id","type":"FIXED_TEXT","len":0}])", R"(field 0 ("id"): "len" must be)"},
      {R"([{"name":"a","type":"U8"},{"name":"A","type":"U8"}])",
       R"(field 1 ("A"): the same name as field 0 ("a") when letter case is ignored)"},
      {R"([{"name":"a","type":"U8","width":4}])", R"(field 0 ("a"): unknown key "width")"},
      {R"([{"name":"a","type":"U8","nullable":"yes"}])",
       R"(field 0 ("a"): "nullable" must be true or false)"},
      {R"([{"name":"","type":"U8"}])", R"(field 0 (""): a name is 1 to 40 bytes)"},
      {R"([{"type":"U8"}])", R"(field 0: "name" must be a string)"},
      {R"([{"name":"a","type":"FIXED_BYTES","len":16777216}])",
       "the fields need more than the 16 MiB a record may hold"},
  };
  for (const SchemaCase& c : schema_cases) {
    SCOPED_TRACE(c.json);
    write_schema(c.json);
    const std::string path = dir.path("refused.qrm");
    const auto result = run_tool({"create", path, "--schema", schema_path});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("qrm: " + schema_path + ": " + c.message), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  const std::string table = dir.path("t.qrm");
  write_schema(kSchemaJson);
  ASSERT_EQ(run_tool({"create", table, "--schema", schema_path}).status.code, 0);
  // No member is named by an empty key, so this is the first seed row, rewritten through
  // json_write.
  const std::string good = seed_row_with("", std::nullopt);
  ASSERT_EQ(run_tool({"append", table}, good).status.code, 0);
  // The digest is taken after one good append, so each refused append below can be shown to change
  // nothing.
  const std::string digest_before = digest_of(table);

  struct RowCase {
    std::string line;
    std::string message;
  };
  const RowCase row_cases[] = {
      {R"({"name":)", "not JSON"},
      {R"(["phonebook"])", "not a JSON object"},
      {seed_row_with("nmae", wire::JsonValue("x")), R"("nmae": not a field of the table)"},
      {good.substr(0, good.size() - 1) + R"(,"name":"again"})", "name: given twice"},
      {seed_row_with("count", std::nullopt), "count: null, but the field is not nullable"},
      {seed_row_with("on", wire::JsonValue(nullptr)), "on: null, but the field is not nullable"},
      {seed_row_with("note", wire::JsonValue("hello")), "note: expected 0x-hex for a BYTES field"},
      {seed_row_with("code", wire::JsonValue("0x0102")), "code: 2 bytes for a 4-byte field"},
      {seed_row_with("name", wire::JsonValue(5)), "name: a number for a non-integer field"},
      {seed_row_with("on", wire::JsonValue("0x02")), "on: out of range for BOOL"},
      {seed_row_with("tod", wire::JsonValue(86400000)), "tod: out of range for TIME64 of scale 3"},
      {seed_row_with("tag", wire::JsonValue(std::string("a\0b", 3))),
       "tag: out of range for FIXED_TEXT"},
      {seed_row_with("name", wire::JsonValue(std::string(qrm_tool::kMaxLineBytes, 'x'))),
       "longer than 16 MiB"},
  };
  for (const RowCase& c : row_cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    const auto result = run_tool({"append", table}, good + "\n\n" + c.line + "\n" + good + "\n");
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("qrm: " + table + ": line 3: " + c.message), std::string::npos)
        << result.err.substr(0, 300);
    EXPECT_NE(result.err.find("nothing appended"), std::string::npos) << result.err.substr(0, 300);
    EXPECT_EQ(result.out, "");
    auto reopened = open_table(table);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->record_count(), 1u);
    EXPECT_EQ(digest_of(table), digest_before);
  }
}

// create never replaces a file, whatever it holds; its command line is checked before anything
// is made.
TEST(QrmTool, CreateRefusesAnExistingFileAndBadArguments) {
  test::TempDir dir;
  const std::string schema_path = dir.path("schema.json");
  test::write_bytes(
      schema_path,
      std::span(reinterpret_cast<const std::uint8_t*>(kSchemaJson.data()), kSchemaJson.size()));
  const std::string table = dir.path("t.qrm");
  write_seed_reference(table);
  const std::vector<std::uint8_t> table_bytes = test::read_bytes(table);
  const std::string other = dir.path("other.bin");
  const std::vector<std::uint8_t> other_bytes{'n', 'o', 't', ' ', 'a', ' ',
                                              't', 'a', 'b', 'l', 'e'};
  test::write_bytes(other, other_bytes);

  // Both an existing table and a file that is not a table are refused. Their bytes are compared
  // afterwards to show neither was touched.
  for (const std::string& path : {table, other}) {
    const auto result = run_tool({"create", path, "--schema", schema_path});
    EXPECT_EQ(result.status.code, 1) << path;
    EXPECT_NE(result.err.find("qrm: " + path + ": exists; create never replaces a file"),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(test::read_bytes(table), table_bytes);
  EXPECT_EQ(test::read_bytes(other), other_bytes);

  const std::string fresh = dir.path("fresh.qrm");
  // Each command exits 2: a missing --schema, a count of zero, a negative count, a missing count,
  // --schema given twice, and an extra argument to schema.
  const std::vector<std::vector<std::string>> usage_errors{
      {"create", fresh},
      {"create", fresh, "--rows", "8"},
      {"create", fresh, "--schema", schema_path, "--rows", "0"},
      {"create", fresh, "--schema", schema_path, "--rows", "-3"},
      {"create", fresh, "--schema", schema_path, "--rows"},
      {"create", fresh, "--schema", schema_path, "--schema", schema_path},
      {"schema", fresh, "extra"},
  };
  for (const auto& args : usage_errors) {
    EXPECT_EQ(run_tool(args).status.code, 2) << args.size();
  }
  // A capacity whose reserved rows would pass the largest table a reader takes.
  const auto huge = run_tool({"create", fresh, "--schema", schema_path, "--rows", "1000000000"});
  EXPECT_EQ(huge.status.code, 1);
  EXPECT_NE(huge.err.find("pass the 4 GiB a table may hold"), std::string::npos) << huge.err;
  // fresh still does not exist after every usage error and the size refusal, so the arguments were
  // checked before any file was made.
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace qrm
