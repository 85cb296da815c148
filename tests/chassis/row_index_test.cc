// The row index must give, at every look, every row of the file now at the path that holds the
// key: rows committed since the last look, by this process or another, and nothing remembered
// from a file that is no longer the one indexed (replaced, restored, or another history).
#include "chassis/row_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "qrm-core/write.h"
#include "tests/chassis/chassis_fixture.h"

namespace {

using chassis::testing::ChassisRoot;

class RowIndex : public ChassisRoot {
 protected:
  void SetUp() override {
    ChassisRoot::SetUp();
    chassis::forget_row_indexes();
  }
  void TearDown() override { chassis::forget_row_indexes(); }

  static std::vector<qrm::FieldSpec> fields() {
    return {chassis::fixed_text_field("to", 4), chassis::text_field("body")};
  }
  // Appends one row per key, in one commit; creates the table first when `create`.
  static void append(const std::string& path, const std::vector<std::string>& keys,
                     bool create = false) {
    auto writer = create ? qrm::create_table(path, fields(), 4) : qrm::open_writer(path);
    ASSERT_TRUE(writer.has_value());
    for (const std::string& key : keys) {
      const std::string body = "a body long enough to live in the heap: " + key;
      const qrm::Value row[] = {qrm::Value::fixed(key), qrm::Value::variable(body)};
      ASSERT_TRUE(qrm::append_row(*writer, row).has_value());
    }
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  // The rows the index gives for `key`, looked up through a fresh mapped view.
  static std::vector<std::uint64_t> rows_of(const std::string& path, const std::string& key) {
    auto view = chassis::map_table(path);
    EXPECT_TRUE(view.has_value());
    if (!view) return {};
    return chassis::rows_keyed(path, "to", *view, chassis::column_bytes(0), key);
  }
  using Rows = std::vector<std::uint64_t>;
};

TEST_F(RowIndex, FollowsAppendsAndForgetsAFileThatIsNoLongerTheOneIndexed) {
  const std::string path = file("inbox.qrm");
  append(path, {"bob_", "ann_", "bob_"}, /*create=*/true);
  EXPECT_EQ(rows_of(path, "bob_"), (Rows{0, 2}));
  EXPECT_EQ(rows_of(path, "cat_"), Rows{});

  // Rows committed since the last look, across growth of the table and moves of its heap.
  std::vector<std::string> many(40, "ann_");
  many[7] = "bob_";
  append(path, many);
  append(path, {"cat_"});
  EXPECT_EQ(rows_of(path, "bob_"), (Rows{0, 2, 10}));
  EXPECT_EQ(rows_of(path, "cat_"), Rows{43});
  const std::string kept = file("kept.qrm");
  std::filesystem::copy_file(path, kept);

  // A table of the same schema put at the path, with more rows and commits than the one
  // indexed: its own file id, its own rows.
  const std::string other = file("other.qrm");
  append(other, {"cat_", "cat_", "bob_"}, /*create=*/true);
  for (int i = 0; i < 60; ++i) append(other, {"ann_"});
  std::filesystem::rename(other, path);
  EXPECT_EQ(rows_of(path, "bob_"), Rows{2});
  EXPECT_EQ(rows_of(path, "cat_"), (Rows{0, 1}));

  // The kept copy back at the path, and then another history of it: the same file id and
  // the same number of rows, other keys in the last one.
  std::filesystem::copy_file(kept, path, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(rows_of(path, "cat_"), Rows{43});
  const std::string fork = file("fork.qrm");
  std::filesystem::copy_file(kept, fork);
  append(kept, {"dan_"});
  append(fork, {"bob_"});
  std::filesystem::copy_file(kept, path, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(rows_of(path, "dan_"), Rows{44});
  std::filesystem::copy_file(fork, path, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(rows_of(path, "dan_"), Rows{});
  EXPECT_EQ(rows_of(path, "bob_"), (Rows{0, 2, 10, 44}));
}

}  // namespace
