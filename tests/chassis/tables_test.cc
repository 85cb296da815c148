/*
 * Tests the chassis table helpers over qrm tables. It covers ensure_table creating only when
 * nothing is there, RowReader reading each field kind and null, and for_each_live_row skipping
 * tombstones in row order. It also covers reads reflecting the file as it is on disk at that
 * moment, and the form of store error texts. Tables are written directly through the qrm writer
 * and read back through the chassis functions, each test in a fresh ChassisRoot directory.
 */
#include "chassis/tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qrm-core/codes.h"
#include "qrm-core/write.h"
#include "tests/chassis/chassis_fixture.h"

namespace {

using chassis::testing::ChassisRoot;
using Tables = ChassisRoot;

// One field of each helper kind, the last nullable so that both null and empty text can be stored.
std::vector<qrm::FieldSpec> mixed_fields() {
  return {chassis::text_field("name"),    chassis::i64_field("count"),
          chassis::bool_field("open"),    chassis::fixed_bytes_field("tag", 4),
          chassis::timestamp_field("at"), chassis::text_field("note", /*nullable=*/true)};
}

TEST_F(Tables, EnsureTableCreatesOnceAndKeepsRows) {
  const std::string path = file("plans.qrm");
  // The first call creates the table with six fields. The block below adds exactly one row so the
  // later checks can tell the table was kept.
  ASSERT_TRUE(chassis::ensure_table(path, mixed_fields(), 4));
  {
    auto writer = qrm::open_writer(path);
    ASSERT_TRUE(writer);
    const qrm::Value row[] = {qrm::Value::variable("a"), qrm::Value::signed64(1),
                              qrm::Value::boolean(true), qrm::Value::fixed("abcd"),
                              qrm::Value::signed64(5),   qrm::Value::null()};
    ASSERT_TRUE(qrm::append_row(*writer, row));
    ASSERT_TRUE(qrm::commit(*writer));
  }
  // A second call, even with another schema, finds the table and leaves it alone.
  const qrm::FieldSpec other[] = {chassis::text_field("x")};
  ASSERT_TRUE(chassis::ensure_table(path, other, 4));
  auto table = chassis::open_for_reading(path);
  ASSERT_TRUE(table) << table.error();
  // One row and six fields show the second call kept both the rows and the first schema.
  EXPECT_EQ(table->record_count(), 1u);
  EXPECT_EQ(table->fields().size(), 6u);

  // The parent directory does not exist, so creation fails. The text names only the file, not the
  // full path, followed by the qrm code name.
  auto refused = chassis::ensure_table(file("no-dir/caps.qrm"), mixed_fields(), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "create caps.qrm: QRM_E_IO");
}

TEST_F(Tables, RowReaderReadsEachKindAndNull) {
  const std::string path = file("mixed.qrm");
  {
    auto writer = qrm::create_table(path, mixed_fields(), 4);
    ASSERT_TRUE(writer);
    // The tag is given an explicit length of 4 because its second byte is zero, where a plain C
    // string would stop. The note is an empty string, not null.
    const qrm::Value full[] = {qrm::Value::variable("caf\xC3\xA9 \xFF"),
                               qrm::Value::signed64(-42),
                               qrm::Value::boolean(true),
                               qrm::Value::fixed(std::string_view("\x01\x00\xFE\x7F", 4)),
                               qrm::Value::signed64(1'700'000'000'000'000),
                               qrm::Value::variable("")};
    // The second row holds zeros, false, empty text and a null note, to check that these read
    // apart from absence.
    const qrm::Value sparse[] = {qrm::Value::variable(""),   qrm::Value::signed64(0),
                                 qrm::Value::boolean(false), qrm::Value::fixed("zzzz"),
                                 qrm::Value::signed64(0),    qrm::Value::null()};
    auto appended = qrm::append_row(*writer, full);
    ASSERT_TRUE(appended) << qrm::error_name(appended.error());
    ASSERT_TRUE(qrm::append_row(*writer, sparse));
    ASSERT_TRUE(qrm::commit(*writer));
  }
  auto table = chassis::open_for_reading(path);
  ASSERT_TRUE(table) << table.error();
  const auto at = [&](const char* name) { return qrm::field_position(*table, name); };

  const chassis::RowReader first(*table, 0);
  EXPECT_EQ(first.text(at("name")), "caf\xC3\xA9 \xEF\xBF\xBD");  // invalid byte replaced
  EXPECT_EQ(first.i64(at("count")), -42);
  EXPECT_EQ(first.boolean(at("open")), true);
  EXPECT_EQ(first.bytes(at("tag")), (std::vector<std::uint8_t>{0x01, 0x00, 0xFE, 0x7F}));
  // A timestamp field is written with signed64 and read back through i64.
  EXPECT_EQ(first.i64(at("at")), 1'700'000'000'000'000);
  EXPECT_EQ(first.text(at("note")), "");  // empty is not null

  const chassis::RowReader second(*table, 1);
  EXPECT_EQ(second.text(at("name")), "");
  EXPECT_EQ(second.boolean(at("open")), false);
  // Null reads as nullopt through text and bytes alike, whereas the first row's empty note gave
  // "".
  EXPECT_EQ(second.text(at("note")), std::nullopt);
  EXPECT_EQ(second.bytes(at("note")), std::nullopt);

  // A name with no field, a position past the six fields and a row past the two written all give
  // nullopt rather than an error.
  EXPECT_EQ(first.text(at("missing")), std::nullopt);
  EXPECT_EQ(first.text(99), std::nullopt);
  EXPECT_EQ(chassis::RowReader(*table, 2).text(at("name")), std::nullopt);  // past the end
}

TEST_F(Tables, ForEachLiveRowSkipsTombstonesInOrder) {
  const std::string path = file("rows.qrm");
  {
    const qrm::FieldSpec fields[] = {chassis::text_field("name")};
    auto writer = qrm::create_table(path, fields, 2);
    ASSERT_TRUE(writer);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      const qrm::Value row[] = {qrm::Value::variable(name)};
      ASSERT_TRUE(qrm::append_row(*writer, row));
    }
    ASSERT_TRUE(qrm::commit(*writer));
    // Tombstones go in a second commit, after rows 1 and 4 were already committed.
    ASSERT_TRUE(qrm::tombstone_row(*writer, 1));
    ASSERT_TRUE(qrm::tombstone_row(*writer, 4));
    ASSERT_TRUE(qrm::commit(*writer));
  }
  auto table = chassis::open_for_reading(path);
  ASSERT_TRUE(table) << table.error();
  std::vector<std::string> seen;
  std::vector<std::uint64_t> rows;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    seen.push_back(row.text(0).value_or("?"));
    // row() gives the row's number in the file, so the gap left by tombstone 1 shows as 0, 2, 3.
    rows.push_back(row.row());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{0, 2, 3}));
}

// A read gives the table as committed on file now, whether or not a snapshot of it was kept:
// a tombstone not yet committed, by a writer alive or gone, a commit of one's own, and another
// history of the file put in its place all show at the next read.
TEST_F(Tables, EveryReadSeesTheFileAsItIsNow) {
  // Snapshots kept by earlier tests are dropped so this one starts with none.
  chassis::forget_kept_snapshots();
  const std::string path = file("kept.qrm");
  const qrm::FieldSpec fields[] = {chassis::text_field("name")};
  const auto live_names = [&] {
    std::string names;
    auto table = chassis::read_table(path);
    EXPECT_TRUE(table.has_value());
    if (table) {
      chassis::for_each_live_row(
          *table, [&](const chassis::RowReader& row) { names += row.text(0).value_or("?"); });
    }
    return names;
  };
  const auto append = [&](qrm::Tallow& writer, const char* name) {
    const qrm::Value row[] = {qrm::Value::variable(name)};
    ASSERT_TRUE(qrm::append_row(writer, row));
  };
  {
    auto writer = qrm::create_table(path, fields, 8);
    ASSERT_TRUE(writer);
    for (const char* name : {"a", "b", "c"}) append(*writer, name);
    ASSERT_TRUE(qrm::commit(*writer));
  }
  EXPECT_EQ(live_names(), "abc");
  EXPECT_EQ(live_names(), "abc");
  const std::string first = file("first.qrm");
  // A copy of the three-row state, put back later to give the path another history.
  std::filesystem::copy_file(path, first);
  {
    auto writer = qrm::open_writer(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(qrm::tombstone_row(*writer, 1));
    EXPECT_EQ(live_names(), "ac");  // not committed yet
    ASSERT_TRUE(qrm::tombstone_row(*writer, 2));
    EXPECT_EQ(live_names(), "a");
    append(*writer, "d");
    // An appended row stays unseen until its commit, unlike the tombstones above.
    EXPECT_EQ(live_names(), "a");
    ASSERT_TRUE(qrm::commit(*writer));
    EXPECT_EQ(live_names(), "ad");
    append(*writer, "e");
    ASSERT_TRUE(qrm::commit(*writer));
    EXPECT_EQ(live_names(), "ade");
    // A writer that dies between its tombstone and the commit (dropped here without one).
    ASSERT_TRUE(qrm::tombstone_row(*writer, 0));
  }
  // The dropped writer's uncommitted tombstone of row 0 still shows, leaving d and e.
  EXPECT_EQ(live_names(), "de");
  EXPECT_EQ(live_names(), "de");
  std::filesystem::copy_file(first, path, std::filesystem::copy_options::overwrite_existing);
  // The copy restores a, b and c, undoing the tombstones and appends made since.
  EXPECT_EQ(live_names(), "abc");
  // Another file renamed into the name, while the one read before stays as it was.
  const std::string other = file("other.qrm");
  std::filesystem::copy_file(path, other);
  {
    auto writer = qrm::open_writer(other);
    ASSERT_TRUE(writer);
    append(*writer, "f");
    ASSERT_TRUE(qrm::commit(*writer));
  }
  // After the rename the path names a different file, which must be read in place of anything kept
  // from the one replaced.
  std::filesystem::rename(other, path);
  EXPECT_EQ(live_names(), "abcf");
}

TEST_F(Tables, ErrorTexts) {
  // The step text and the code's name are joined by a colon and a space.
  EXPECT_EQ(chassis::store_error("create plans.qrm", qrm::Code::kIo), "create plans.qrm: QRM_E_IO");
  EXPECT_EQ(chassis::file_name_of("/root/plans.qrm"), "plans.qrm");
  EXPECT_EQ(chassis::file_name_of("plans.qrm"), "plans.qrm");
  const std::string missing = file("absent.qrm");
  // Here the error names the full path given, unlike ensure_table's text, which names only the
  // file.
  EXPECT_EQ(chassis::open_for_reading(missing).error(), missing + ": QRM_E_IO");
}

}  // namespace
