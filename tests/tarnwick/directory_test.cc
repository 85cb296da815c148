/*
 * Tests for the directory table of lines: where its file lives, how a missing table is created
 * with six fixed columns, how rows fold into lines, and how a key resolves to a line. Rows are
 * mostly written through the fixture's write_row, as another writer would, then tombstoned by row
 * index through a raw writer. This lets the tests see what read_lines, DirectoryReader and
 * resolve_line make of older, dead, duplicate and oddly encoded rows. match_line restates the
 * resolution rule over read_lines' result, and both the reader's scan and resolve_line are checked
 * against it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "qrm-core/types.h"
#include "tests/tarnwick/directory_fixture.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

using testing::DirectoryTest;

// Builds a test bcid. The low word fills bytes 0 to 7, lowest byte first, the tag goes in byte 15,
// and bytes 8 to 14 stay zero. For example, bcid_of(2, 1) has byte 0 = 1, byte 15 = 2 and every
// other byte 0, so different tags give different bcids even with the same low word.
Bcid bcid_of(std::uint8_t first, std::uint64_t low_word = 0) {
  Bcid id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(low_word >> (8 * i));
  id[15] = first;
  return id;
}

// Names in the order read_lines returns them, so one expectation can check both which lines exist
// and their order.
std::vector<std::string> names_of(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(line.name);
  return out;
}

// Only the file name is replaced. The last extension is dropped from the stem (x.y.qrm gives x.y),
// and a name with no extension or a leading dot keeps its whole name. A path with no usable file
// name (.., a trailing slash, or empty) takes tarnwick as its stem.
TEST(CompanionPath, ReplacesTheFileNameByStemAndSuffix) {
  struct Case {
    const char* directory;
    const char* companion;
  } cases[] = {
      {"/d/tarnwick.qrm", "/d/tarnwick-inbox.qrm"},
      {"/d/x.y.qrm", "/d/x.y-inbox.qrm"},
      {"/d/book", "/d/book-inbox.qrm"},
      {"/d/.hidden", "/d/.hidden-inbox.qrm"},
      {"/d/..", "/d/tarnwick-inbox.qrm"},
      {"/d/", "/d/tarnwick-inbox.qrm"},
      {"tarnwick.qrm", "tarnwick-inbox.qrm"},
      {"", "tarnwick-inbox.qrm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(companion_path(c.directory, "-inbox.qrm"), c.companion) << c.directory;
  }
}

TEST(DirectoryPath, EnvironmentFirstThenTheChassisRoot) {
  ASSERT_EQ(setenv("TARNWICK_DB", "/elsewhere/book.qrm", 1), 0);
  EXPECT_EQ(directory_path(), "/elsewhere/book.qrm");
  // The variable must be gone before the fallback is checked; while it is set, directory_path
  // keeps returning the override.
  ASSERT_EQ(unsetenv("TARNWICK_DB"), 0);
  EXPECT_EQ(directory_path(), chassis::table_path("tarnwick.qrm"));
}

TEST_F(DirectoryTest, MissingDirectoryIsCreatedEmpty) {
  const Directory directory = open();
  EXPECT_EQ(row_count(directory.path), 0u);
  auto table = qrm::open_table(directory.path);
  ASSERT_TRUE(table.has_value());
  // The columns sit at positions 0 to 5 in this order. write_row's value array and the enrolment
  // tests' read of column 5 rely on it.
  const char* columns[] = {"cell_number", "bcid", "name", "kind", "seat", "enrolled_at"};
  ASSERT_EQ(table->fields().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(qrm::field_position(*table, columns[i]), i);

  auto lines = read_lines(directory);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  // A miss is a successful result holding an empty optional; errors are kept for store failures.
  auto found = resolve_line(directory, "alice");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());

  // Opening again keeps the file.
  write_row(directory, "(200) 200-0000", bcid_of(1), "kept", "agent", std::nullopt);
  ASSERT_TRUE(open_directory(directory.path).has_value());
  EXPECT_EQ(row_count(directory.path), 1u);
}

// Failures come back as the store's error name in text. A Directory built straight from a path,
// without open_directory, makes reads, resolution and enrolment on a missing file each fail this
// way rather than create the table.
TEST_F(DirectoryTest, StoreFailuresAreReportedByTheirName) {
  auto created = open_directory(file("no-such-folder/tarnwick.qrm"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "QRM_E_IO");

  const Directory missing{file("absent.qrm")};
  EXPECT_EQ(read_lines(missing).error(), "QRM_E_IO");
  EXPECT_EQ(resolve_line(missing, "alice").error(), "QRM_E_IO");
  EXPECT_EQ(enroll_line(missing, "alice", "agent", std::nullopt, 1).error(), "QRM_E_IO");
}

TEST_F(DirectoryTest, NewestRowOfEachBcidWinsInItsPlace) {
  const Directory directory = open();
  write_row(directory, "(200) 200-0001", bcid_of(1), "a-old", "agent", "s");
  write_row(directory, "(200) 200-0002", bcid_of(2), "b", "agent", std::nullopt);
  write_row(directory, "(200) 200-0003", bcid_of(3), "dead", "agent", std::nullopt);
  write_row(directory, "(200) 200-0001", bcid_of(1), "a-new", "human", std::nullopt);
  {
    auto writer = qrm::open_writer(directory.path);
    ASSERT_TRUE(writer.has_value());
    // Row indexes count from 0 in write order, so index 2 is the dead row; after the commit, bcid
    // 3 has no live row and yields no line.
    ASSERT_TRUE(qrm::tombstone_row(*writer, 2).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }

  auto lines = read_lines(directory);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  // Each bcid yields one line, built from its newest live row and placed where that row sits. b's
  // row is at index 1 and a-new's at index 3, so b comes first even though bcid 1 was written
  // first.
  EXPECT_EQ(names_of(*lines), (std::vector<std::string>{"b", "a-new"}));
  const Line& a = lines->back();
  EXPECT_EQ(a.bcid, bcid_of(1));
  EXPECT_EQ(a.kind, "human");
  EXPECT_EQ(a.seat, std::nullopt);  // the newer row has none
  EXPECT_EQ(a.number, "(200) 200-0001");
}

// The resolution rule stated over the lines read: from the newest line back, the first whose
// number has the key's digits, whose bcid hex starts with a key of more than 3 characters, or
// whose name equals the key (ASCII case-insensitive).
const Line* match_line(const std::vector<Line>& lines, std::string_view key) {
  // Only the key's digits count for the number test, so (200) 200-0001 and 2002000001 both match a
  // number with those ten digits. A key without digits never matches by number.
  std::string digits;
  for (char c : key) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::string lowered = wire::ascii_lower(key);
  // Walking from the back makes the newest line win; within one line, the number is tried before
  // the bcid prefix, and the prefix before the name.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string number_digits;
    for (char c : it->number) {
      if (c >= '0' && c <= '9') number_digits += c;
    }
    if (!digits.empty() && digits == number_digits) return &*it;
    // Keys of three characters or fewer never match by bcid. The key is lowered, so a hex prefix
    // matches in either case.
    if (key.size() > 3 && bcid_hex(it->bcid).starts_with(lowered)) return &*it;
    // An empty key has no digits and is too short for a prefix, so it can only match a line whose
    // name is empty.
    if (wire::ascii_lower(it->name) == lowered) return &*it;
  }
  return nullptr;
}

// Resolution reads rows without building every line; it must answer exactly as the rule over
// read_lines does, whatever older, dead or oddly written rows the table holds.
TEST_F(DirectoryTest, ResolutionAgreesWithMatchingTheLinesRead) {
  const Directory directory = open();
  write_row(directory, "(200) 200-0001", bcid_of(1), "a-old", "agent", "s");
  write_row(directory, "(200) 200-0002", bcid_of(2), "b", "agent", std::nullopt);
  write_row(directory, "(200) 200-0003", bcid_of(3), "dead", "agent", std::nullopt);
  write_row(directory, "(200) 200-0001", bcid_of(1), "a-new", "human", std::nullopt);
  write_row(directory, "(300) 300-0004", bcid_of(4), "B\xC3", "agent", std::nullopt);
  write_row(directory, "(200) 200-0005", bcid_of(5), "a-five", "agent", std::nullopt);
  {
    auto writer = qrm::open_writer(directory.path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(qrm::tombstone_row(*writer, 2).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  // Both the reader's scan and resolve_line (which finds names through the process's indexes,
  // kept across calls) agree with the rule, before and after rows are added and tombstoned.
  const auto agree = [&] {
    auto lines = read_lines(directory);
    ASSERT_TRUE(lines.has_value()) << lines.error();
    auto reader = DirectoryReader::open(directory);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // The keys cover exact and case-folded names and a name whose bad byte reads as the
    // replacement character. They also cover number digits with and without punctuation, short and
    // long bcid prefixes, a miss and the empty key.
    for (std::string_view key :
         {"a-old", "A-NEW", "b", "dead", "b\xEF\xBF\xBD", "2002000001", "(200) 200-0005", "300",
          "0000", "00000000000000000000000000000004", "nobody", ""}) {
      const Line* expected = match_line(*lines, key);
      std::optional<Line> got = reader->match(key);
      ASSERT_EQ(got.has_value(), expected != nullptr) << key;
      if (got) {
        EXPECT_EQ(*got, *expected) << key;
      }
      auto resolved = resolve_line(directory, key);
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      ASSERT_EQ(resolved->has_value(), expected != nullptr) << key;
      if (*resolved) {
        EXPECT_EQ(**resolved, *expected) << key;
      }
    }
  };
  agree();
  // A newer row of bcid 1 under its old name, a second "b" line, and the first "b" gone.
  write_row(directory, "(200) 200-0001", bcid_of(1), "a-old", "agent", "s");
  write_row(directory, "(200) 200-0007", bcid_of(7), "B", "agent", std::nullopt);
  {
    auto writer = qrm::open_writer(directory.path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(qrm::tombstone_row(*writer, 1).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  // Now a-old resolves to bcid 1 again through row 6, and a-new names no line. b finds the B line
  // of bcid 7, since bcid 2's only row is tombstoned.
  agree();
  auto lines = read_lines(directory);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  auto reader = DirectoryReader::open(directory);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // Bcid 6 was never written, and bcids 2 and 3 have only tombstoned rows, so line_with must find
  // nothing for them. Each other bcid must equal the one line read_lines holds for it.
  for (int n : {1, 2, 3, 4, 5, 6, 7}) {
    const Line* expected = nullptr;
    for (const Line& line : *lines) {
      if (line.bcid == bcid_of(n)) expected = &line;
    }
    std::optional<Line> got = reader->line_with(bcid_of(n));
    ASSERT_EQ(got.has_value(), expected != nullptr) << n;
    if (got) {
      EXPECT_EQ(*got, *expected) << n;
    }
  }
}

// A table written by another program may hold null and non-UTF-8 text in the same positions.
TEST_F(DirectoryTest, NullTextReadsEmptyAndInvalidUtf8IsReplaced) {
  const std::string path = file("tarnwick.qrm");
  qrm::FieldSpec name = chassis::text_field("name", true);
  // The name column is declared as raw bytes, so the store accepts a name that is not valid UTF-8,
  // and the reader has to mend it.
  name.type_tag = qrm::tag::kBytes;
  const qrm::FieldSpec fields[] = {chassis::text_field("cell_number"),
                                   chassis::fixed_bytes_field("bcid", 16),
                                   name,
                                   chassis::text_field("kind", true),
                                   chassis::text_field("seat", true),
                                   chassis::timestamp_field("enrolled_at")};
  {
    auto writer = qrm::create_table(path, fields, 8);
    ASSERT_TRUE(writer.has_value()) << qrm::error_name(writer.error());
    const Bcid id = bcid_of(7);
    const qrm::Value values[] = {qrm::Value::variable("(200) 200-0000"),
                                 qrm::Value::fixed(std::span<const std::uint8_t>(id)),
                                 qrm::Value::variable("ok\xff"),
                                 qrm::Value::null(),
                                 qrm::Value::null(),
                                 qrm::Value::signed64(0)};
    ASSERT_TRUE(qrm::append_row(*writer, values).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  auto lines = read_lines(Directory{path});
  ASSERT_TRUE(lines.has_value()) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  // The bad byte becomes the UTF-8 encoding of U+FFFD. A null kind reads as empty text, while a
  // null seat stays absent.
  EXPECT_EQ(lines->front().name, "ok\xEF\xBF\xBD");
  EXPECT_EQ(lines->front().kind, "");
  EXPECT_EQ(lines->front().seat, std::nullopt);
}

TEST_F(DirectoryTest, ResolvesByNumberDigitsThenIdentityPrefixThenName) {
  const Directory directory = open();
  // Row 0 takes the number derived from its bcid, (200) 200-0000. Row 1 has the same last seven
  // digits under another area code and is named 200, so only full digit equality tells the two
  // apart.
  write_row(directory, number_of(bcid_of(1, 0)), bcid_of(1, 0), "zero", "agent", std::nullopt);
  write_row(directory, "(300) 200-0000", bcid_of(2, 1), "200", "agent", std::nullopt);
  auto alice = enroll_line(directory, "alice", "agent", std::nullopt, 1);
  ASSERT_TRUE(alice.has_value()) << alice.error();
  const std::string hex = bcid_hex(alice->line.bcid);
  ASSERT_EQ(number_of(bcid_of(1, 0)), "(200) 200-0000");

  struct Case {
    std::string key;
    const char* name;  // nullptr: not found
  } cases[] = {
      {"(200) 200-0000", "zero"},  {"200-200-0000", "zero"},
      {"2002000000", "zero"},      {"200", "200"},  // three digits: a name only
      {hex.substr(0, 4), "alice"}, {wire::ascii_upper(hex.substr(0, 6)), "alice"},
      {hex.substr(0, 3), nullptr}, {"ALICE", "alice"},
      {"(200) 200-000", nullptr},
  };
  // 200 has three digits, which match no ten-digit number, and three characters, too short for a
  // prefix, so only the name matches. Nine digits match no number, and a three-character hex
  // prefix finds nothing.
  for (const Case& c : cases) {
    auto found = resolve_line(directory, c.key);
    ASSERT_TRUE(found.has_value()) << found.error();
    if (c.name == nullptr) {
      EXPECT_FALSE(found->has_value()) << c.key;
    } else {
      ASSERT_TRUE(found->has_value()) << c.key;
      EXPECT_EQ((*found)->name, c.name) << c.key;
    }
  }
}

TEST_F(DirectoryTest, SameNameDifferentCaseTheNewestRowWins) {
  const Directory directory = open();
  auto upper = enroll_line(directory, "Bob", "agent", std::nullopt, 1);
  auto lower = enroll_line(directory, "bob", "agent", std::nullopt, 2);
  ASSERT_TRUE(upper.has_value() && lower.has_value());
  // Different spellings of the name give different bcids, so Bob and bob are two lines. A
  // case-insensitive name key then picks the newer one.
  ASSERT_NE(upper->line.bcid, lower->line.bcid);

  auto found = resolve_line(directory, "BOB");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->name, "bob");

  // Another writer re-describes Bob: its newest row is now the later one.
  write_row(directory, upper->line.number, upper->line.bcid, "Bob", "agent", std::nullopt);
  // The rewritten row moves Bob's line to the end, so the walk from the newest meets it before
  // bob.
  found = resolve_line(directory, "BOB");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->name, "Bob");
}

}  // namespace
}  // namespace tarnwick
