// QRM_HASH_PATH and QRM_CRC_PATH choose the hashing paths of a whole process: this binary
// runs itself as a child with the variables set, and the child reports what it uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hashing/crc32c.h"
#include "hashing/sha256.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/child_environment.h"

namespace qrm {
namespace {

constexpr char kChildTest[] = "HashPathChild.DISABLED_ReportsActivePaths";

// Runs only as the child: prints the paths this process chose, and shows they work.
TEST(HashPathChild, DISABLED_ReportsActivePaths) {
  const std::string sha = std::string(sha256_path_name(active_sha256_path()));
  const std::string crc = std::string(crc32c_path_name(active_crc32c_path()));
  std::printf("paths: sha256=%s crc32c=%s\n", sha.c_str(), crc.c_str());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
}

std::string reported_paths(const std::string& hash_path, const std::string& crc_path) {
  const auto self = platform::executable_path();
  if (!self) return "no executable path";
  platform::SpawnOptions options = test_support::clean_child(
      *self, {std::string("--gtest_filter=") + kChildTest, "--gtest_also_run_disabled_tests"},
      {{"QRM_HASH_PATH", hash_path}, {"QRM_CRC_PATH", crc_path}});
  options.pipe_stdin = false;
  const auto run = platform::run_to_end(options, "", std::chrono::milliseconds(60000));
  if (!run) return "child did not run";
  if (!run->status.success()) return "child failed:\n" + run->out + run->err;
  const std::size_t at = run->out.find("paths: ");
  if (at == std::string::npos) return "no report:\n" + run->out;
  return run->out.substr(at + 7, run->out.find('\n', at) - at - 7);
}

TEST(HashPathEnvironment, VariablesChooseThePathsOfTheWholeProcess) {
  const struct {
    const char* hash;
    const char* crc;
  } cases[] = {
      {"portable", "portable"}, {"avx2", "sse42"}, {"shani", "pclmul"},
      {"avx512", "vpclmul"},    {"auto", "auto"},  {"no such path", "CRC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " / " + c.crc);
    // What this processor gives for the request: the path itself, or the best it has.
    const std::string expected =
        "sha256=" + std::string(sha256_path_name(choose_sha256_path(std::string_view(c.hash)))) +
        " crc32c=" + std::string(crc32c_path_name(choose_crc32c_path(std::string_view(c.crc))));
    EXPECT_EQ(reported_paths(c.hash, c.crc), expected);
  }
  // Portable is on every processor, so that request is never replaced.
  EXPECT_EQ(reported_paths("portable", "portable"), "sha256=portable crc32c=portable");
}

}  // namespace
}  // namespace qrm
