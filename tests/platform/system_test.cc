/*
 * Tests the platform system functions for OS randomness, wall and monotonic clocks, process
 * identity, environment, host name and PATH search. Each test checks the function against an
 * independent source: std::chrono, std::filesystem, std::getenv or a file under /proc.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/platform/test_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::TestDir;

TEST(Randomness, FillsWholeBuffersWithFreshBytes) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(os_random(a).has_value());
  ASSERT_TRUE(os_random(b).has_value());
  EXPECT_NE(a, b);

  // A large request is filled to its last byte (getrandom may return short counts).
  std::vector<std::uint8_t> big(4 << 20, 0);
  ASSERT_TRUE(os_random(big).has_value());
  // A fill that stopped after a short count would leave this zero-initialised tail untouched; 64
  // random bytes all being zero is vanishingly unlikely.
  const auto tail = std::span(big).last(64);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t x) { return x != 0; }));
}

TEST(Clocks, WallClockAgreesAndMonotonicMovesForward) {
  const std::int64_t system_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  // The tolerance of 2e6 microseconds allows two seconds between the two clocks.
  EXPECT_NEAR(static_cast<double>(wall_clock_us()), static_cast<double>(system_us), 2e6);

  const std::int64_t wall0 = wall_clock_us();
  const std::int64_t mono0 = monotonic_us();
  std::this_thread::sleep_for(20ms);
  // 20ms is 20'000 microseconds, so the monotonic clock must advance by at least the full sleep.
  EXPECT_GE(monotonic_us() - mono0, 20'000);
  EXPECT_GT(wall_clock_us(), wall0);
}

TEST(Process, ExecutablePathNamesThisTestBinary) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(is_absolute_path(*path));
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_test");
  EXPECT_TRUE(is_regular_file(*path));
  // The canonical path resolves every symlink, so executable_path must return an already resolved
  // path.
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(Process, IdentityAndEnvironment) {
  // /proc/self is a symlink whose target is the reading process's id.
  EXPECT_EQ(std::to_string(process_id()), std::filesystem::read_symlink("/proc/self").string());
  EXPECT_EQ(current_directory().value(), std::filesystem::current_path().string());
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(get_env("PATH"), std::string(std::getenv("PATH")));
  EXPECT_EQ(get_env("TW_PLATFORM_TEST_SURELY_UNSET"), std::nullopt);
}

TEST(Machine, HostNameIsTheKernels) {
  auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  auto kernel = read_text_file("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel.has_value());
  // The kernel file ends in a newline, which host_name must not include.
  EXPECT_EQ(*name + "\n", *kernel);
}

TEST(Machine, FindOnPathTakesTheFirstExecutableRegularFile) {
  TestDir dir;
  for (const char* sub : {"a", "b", "c", "d"})
    ASSERT_TRUE(make_directory(dir.file(sub)).has_value());
  auto touch = [](const std::string& path, bool executable) {
    ASSERT_TRUE(File::create_writer(path).has_value());
    if (executable) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
  };
  touch(dir.file("a/hostname"), false);                             // not executable
  ASSERT_TRUE(make_directory(dir.file("b/hostname")).has_value());  // a directory
  touch(dir.file("c/hostname"), true);
  touch(dir.file("d/hostname"), true);
  // The search list holds a missing directory, an empty entry, a non-executable file, a directory
  // and two executables; c wins over d because it comes first.
  const std::string search = dir.file("missing") + "::" + dir.file("a") + ":" + dir.file("b") +
                             ":" + dir.file("c") + ":" + dir.file("d");
  EXPECT_EQ(find_on_path("hostname", search), dir.file("c") + "/hostname");
  // Neither a nor b holds an executable regular file, so nothing is found.
  EXPECT_EQ(find_on_path("hostname", dir.file("a") + ":" + dir.file("b")), std::nullopt);
  EXPECT_EQ(find_on_path("sh", "/nonexistent:/bin"), "/bin/sh");
}

}  // namespace
}  // namespace platform
