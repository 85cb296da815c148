// The qrm operator tool, run as a child process.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"
#include "tests/support/child_environment.h"
#include "tests/support/special_files.h"
#include "wire/json.h"

namespace qrm {
namespace {

platform::RunResult run_tool(std::vector<std::string> args) {
  const platform::SpawnOptions options = test_support::clean_child(QRM_TOOL, std::move(args));
  auto result = platform::run_to_end(options, "", std::chrono::milliseconds(60000));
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
  EXPECT_NE(info.out.find("trailer: digest " + digest_hex(table_digest(*table)->digest)),
            std::string::npos);

  std::string rows;
  for (std::uint64_t r : {0, 1, 2, 3, 5}) rows += wire::json_write(row_json(*table, r)) + "\n";
  const auto listed = run_tool({"rows", path});
  EXPECT_EQ(listed.status.code, 0);
  EXPECT_EQ(listed.out, rows);

  const auto digest = run_tool({"digest", path});
  EXPECT_EQ(digest.status.code, 0);
  EXPECT_EQ(digest.out, digest_hex(table_digest(*table)->digest) + "\n");

  const auto clean = run_tool({"verify", path});
  EXPECT_EQ(clean.status.code, 0) << clean.out;
  EXPECT_NE(clean.out.find("ok: 6 rows, 5 live"), std::string::npos) << clean.out;

  // A damaged row is found and named; the rest of the table still reads.
  std::vector<std::uint8_t> image = test::read_bytes(path);
  image[0x5000 + 64 + 50] ^= 1;
  test::write_bytes(path, image);
  const auto damaged = run_tool({"verify", path});
  EXPECT_EQ(damaged.status.code, 1);
  EXPECT_NE(damaged.out.find("row 1: QRM_E_DATA_CKSUM — A row whose seeded CRC fails loses "
                             "ITSELF, never the table."),
            std::string::npos)
      << damaged.out;
  EXPECT_EQ(run_tool({"digest", path}).status.code, 1);

  image[0] = 'X';
  test::write_bytes(path, image);
  const auto refused = run_tool({"info", path});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("QRM_E_MAGIC — A file that does not begin with the eight magic "
                             "bytes is not QRM."),
            std::string::npos)
      << refused.err;

  EXPECT_EQ(run_tool({"frobnicate", path}).status.code, 2);
  EXPECT_EQ(run_tool({"info"}).status.code, 2);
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
  const std::uint64_t heap_offset = test::le(image, 0x2000 + 40, 8);
  test::put_le(image, 0x2000 + 32, 8, std::uint64_t{1} << 40);
  test::reseal_commit(image, 0x2000);
  test::write_bytes(huge, image);
  test_support::make_sparse_file(huge, heap_offset + (std::uint64_t{1} << 40));

  for (const std::string& path : {fifo, huge}) {
    const platform::SpawnOptions options = test_support::clean_child(QRM_TOOL, {"verify", path});
    auto result = platform::run_to_end(options, "", std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out) << path;
    EXPECT_EQ(result->status.code, 1) << path;
    EXPECT_TRUE(result->err.starts_with("qrm: " + path + ": QRM_E_IO")) << result->err;
  }
}

}  // namespace
}  // namespace qrm
