// The application's writes: appends by column name, creation published only when filled,
// superseding a table, and the texts its failures are shown as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "tests/chassis/chassis_fixture.h"
#include "tests/chassis/kill_tables.h"

namespace chassis::testing {
namespace {

using Writes = ChassisRoot;
using Names = std::vector<std::string>;

Names names_in(const std::string& dir) {
  auto names = platform::list_directory(dir);
  EXPECT_TRUE(names.has_value());
  Names sorted = names.value_or(Names{});
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// "n|note|name" of every live row, by column name; "-" for a null or absent cell.
Names rows_of(const std::string& path) {
  auto table = read_table(path);
  if (!table) return {"unreadable: " + store_failure(table.error())};
  const auto n = qrm::field_position(*table, "n");
  const auto note = qrm::field_position(*table, "note");
  const auto name = qrm::field_position(*table, "name");
  Names rows;
  for_each_live_row(*table, [&](const RowReader& r) {
    const auto number = r.i64(n);
    rows.push_back((number ? std::to_string(*number) : "-") + "|" + r.text(note).value_or("-") +
                   "|" + r.text(name).value_or("-"));
  });
  return rows;
}

std::expected<void, StoreError> append_named(TableWriter& writer, std::int64_t n,
                                             const std::string& name) {
  const NamedCell cells[] = {{"name", qrm::Value::variable(name)}, {"n", qrm::Value::signed64(n)}};
  auto row = append_by_column(writer, cells);
  if (!row) return std::unexpected(row.error());
  return {};
}

TEST_F(Writes, AppendByColumnFollowsTheTablesOwnColumns) {
  // Columns in another order than the cells, and a nullable one no cell names.
  const std::string path = file("proofs.qrm");
  const qrm::FieldSpec fields[] = {text_field("note", true), i64_field("n"), text_field("name")};
  ASSERT_TRUE(create_if_missing(path, fields, 4));
  const NamedCell cells[] = {{"name", qrm::Value::variable("alice")},
                             {"elsewhere", qrm::Value::variable("dropped")},
                             {"n", qrm::Value::signed64(7)}};
  auto row = append_and_commit(path, cells);
  ASSERT_TRUE(row) << located_error(row.error());
  EXPECT_EQ(*row, 0u);
  EXPECT_EQ(rows_of(path), Names{"7|-|alice"});

  // A required column no cell names refuses the row, and nothing of it is committed.
  const NamedCell partial[] = {{"name", qrm::Value::variable("bob")}};
  auto refused = append_and_commit(path, partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, qrm::Code::kNullBit);
  EXPECT_EQ(located_error(refused.error()), path + ": QRM_E_NULL_BIT");
  EXPECT_EQ(rows_of(path), Names{"7|-|alice"});
}

TEST_F(Writes, CreateTableWithPublishesOnlyAFilledTable) {
  const std::string path = file("plans.qrm");
  const auto fill = [](TableWriter& writer) {
    if (auto first = append_named(writer, 1, "a"); !first) return first;
    return append_named(writer, 2, "b");
  };
  auto made = create_table_with(path, wide_fields(), 4, fill);
  ASSERT_TRUE(made) << located_error(made.error());
  EXPECT_TRUE(*made);
  EXPECT_EQ(rows_of(path), (Names{"1|-|a", "2|-|b"}));

  // A second creator finds the name taken: its table is dropped and the first one stands.
  auto second = create_table_with(path, wide_fields(), 4,
                                  [](TableWriter& writer) { return append_named(writer, 3, "c"); });
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(rows_of(path), (Names{"1|-|a", "2|-|b"}));

  // A fill that fails publishes nothing and leaves no building file.
  auto failed = create_table_with(file("other.qrm"), wide_fields(), 4, [](TableWriter& writer) {
    const NamedCell no_name[] = {{"n", qrm::Value::signed64(1)}};
    auto row = append_by_column(writer, no_name);
    if (!row) return std::expected<void, StoreError>(std::unexpected(row.error()));
    return std::expected<void, StoreError>();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, qrm::Code::kNullBit);
  EXPECT_EQ(names_in(root()), Names{"plans.qrm"});
}

TEST_F(Writes, SupersedeCopiesLiveRowsByNameAndSetsTheOldFileAside) {
  const std::string path = file("t.qrm");
  ASSERT_TRUE(create_table_with(path, narrow_fields(), 4, [](TableWriter& writer) {
    for (std::int64_t n : {1, 2, 3}) {
      if (auto row = append_named(writer, n, "r" + std::to_string(n)); !row) return row;
    }
    return std::expected<void, StoreError>();
  }));
  ASSERT_TRUE(write_and_commit(path, [](TableWriter& writer) { return writer.tombstone(1); }));

  auto done = supersede_table(path, "wide", wide_fields(), 4);
  ASSERT_TRUE(done) << located_error(done.error());
  EXPECT_EQ(*done, Superseded::kReplaced);
  EXPECT_EQ(rows_of(path), (Names{"1|-|r1", "3|-|r3"}));
  const Names names = names_in(root());
  ASSERT_EQ(names.size(), 2u);
  const std::string aside = names[1];
  ASSERT_TRUE(aside.starts_with("t.qrm.pre-wide-")) << aside;
  EXPECT_TRUE(std::all_of(aside.begin() + 15, aside.end(), ::isdigit)) << aside;
  EXPECT_EQ(read_table(file(aside))->record_count(), 3u);  // the old file, dead row and all

  // Done once: a second attempt finds the new layout and leaves everything as it is.
  auto again = supersede_table(path, "wide", wide_fields(), 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Superseded::kAlreadyCurrent);
  EXPECT_EQ(names_in(root()), names);
}

TEST_F(Writes, SupersedeThatCannotFinishLeavesTheOldTable) {
  const std::string path = file("t.qrm");
  ASSERT_TRUE(create_table_with(path, narrow_fields(), 4,
                                [](TableWriter& writer) { return append_named(writer, 1, "r1"); }));

  // A new layout with a required column the old rows cannot fill: the copy fails.
  std::vector<qrm::FieldSpec> stricter = wide_fields();
  stricter.push_back(text_field("must"));
  auto copy = supersede_table(path, "wide", stricter, 4);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().step, StoreStep::kCopy);
  EXPECT_EQ(copy.error().code, qrm::Code::kNullBit);

  // Another writer holds the table: refused at once, the OS cause kept for the diagnostic.
  {
    auto holder = TableWriter::open(path);
    ASSERT_TRUE(holder);
    auto held = supersede_table(path, "wide", wide_fields(), 4);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().step, StoreStep::kOpen);
    ASSERT_TRUE(held.error().cause.has_value());
    EXPECT_TRUE(held.error().cause->would_block());
  }
  EXPECT_EQ(rows_of(path), Names{"1|-|r1"});
  EXPECT_EQ(read_table(path)->fields().size(), 2u);
  EXPECT_EQ(names_in(root()), Names{"t.qrm"});
}

TEST_F(Writes, FailureTexts) {
  const platform::OsError denied{13, "Permission denied"};
  struct Case {
    StoreError error;
    std::string located;
    std::string diagnostic;
  };
  const Case cases[] = {
      {{qrm::Code::kIo, StoreStep::kCreate, "/r/caps.qrm", {}},
       "create caps.qrm: QRM_E_IO",
       "caps.qrm: QRM_E_IO"},
      {{qrm::Code::kIo, StoreStep::kSwap, "/r/calls.qrm", denied},
       "calls.qrm supersede: Permission denied",
       "caps.qrm: QRM_E_IO (Permission denied)"},
      {{qrm::Code::kRowTorn, StoreStep::kWrite, "/r/plans.qrm", {}},
       "/r/plans.qrm: QRM_E_ROW_TORN",
       "caps.qrm: QRM_E_ROW_TORN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(located_error(c.error), c.located);
    EXPECT_EQ(diagnostic("caps.qrm", c.error), c.diagnostic);
  }
  EXPECT_EQ(store_failure(cases[0].error), "QRM_E_IO");
}

}  // namespace
}  // namespace chassis::testing
