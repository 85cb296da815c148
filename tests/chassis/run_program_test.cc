/*
 * Tests run_program, which finds a crate's binary through crates.qrm and runs it with the chassis
 * root as working directory. It answers the exit code and both captured outputs. When the binary
 * is absent, cannot be spawned or gives no answer within the time limit, it gives an error text
 * instead. The last test also checks that a timed-out child keeps running and is reaped once it
 * ends.
 */
#include "chassis/run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/write.h"
#include "tests/chassis/chassis_fixture.h"
#include "tests/support/processes.h"

namespace {

using chassis::testing::ChassisRoot;
using RunProgram = ChassisRoot;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes every row in a single commit, with no tombstones.
void write_crates(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  const qrm::FieldSpec fields[] = {chassis::text_field("crate"), chassis::text_field("bin")};
  auto writer = qrm::create_table(path, fields, 8);
  ASSERT_TRUE(writer);
  for (const auto& [crate, bin] : rows) {
    const qrm::Value row[] = {qrm::Value::variable(crate), qrm::Value::variable(bin)};
    ASSERT_TRUE(qrm::append_row(*writer, row));
  }
  ASSERT_TRUE(qrm::commit(*writer));
}

// The writer returned here is a temporary, so no handle to the file is kept past this statement.
void touch(const std::string& path) {
  ASSERT_TRUE(platform::File::create_writer(path).has_value()) << path;
}

TEST_F(RunProgram, AnswersExitCodeAndOutputsOfAProgramRunInTheChassisRoot) {
  write_crates(file("crates.qrm"), {{"shell", "/bin/sh"}});
  // Canonicalised because pwd -P prints the physical path, which differs from root() whenever the
  // temp directory lies behind a symbolic link.
  const std::string root = platform::canonical_path(this->root()).value();
  struct Case {
    std::string script;
    std::optional<std::string> input;
    Pairs environment;
    std::int32_t exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // Working directory, input, extra environment and the exit code.
      {"pwd -P; cat; printf \"$TW_EXTRA\" >&2; exit 4",
       "fed\n",
       {{"TW_EXTRA", "x y"}},
       4,
       root + "\nfed\n",
       "x y"},
      // Without input, standard input is the null device.
      {"readlink /proc/self/fd/0", std::nullopt, {}, 0, "/dev/null\n", ""},
      // A program ended by a signal reads 128 + the signal's number.
      {"kill -9 $$", std::nullopt, {}, 137, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::vector<std::string> args = {"-c", c.script};
    // The last argument is the time limit in seconds, as the later "no answer within 0.3s" text
    // shows.
    auto run = chassis::run_program("shell", args, c.input, c.environment, 30);
    ASSERT_TRUE(run.has_value()) << run.error();
    // For the kill case 137 is 128 + 9, SIGKILL being signal 9.
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST_F(RunProgram, AProgramThatIsNotThereOrCannotStartIsAnErrorText) {
  ASSERT_TRUE(platform::make_directory(file("tools")).has_value());
  touch(file("plain"));  // a regular file without execute permission
  write_crates(file("crates.qrm"),
               {{"gone", "tools/gone"}, {"folder", "tools"}, {"plain", "plain"}});
  // A missing file, a directory and a name absent from crates.qrm all read as an absent backing,
  // the last at its root/bin fallback path. Only an existing file without execute permission
  // reaches spawn and fails there.
  const std::pair<const char*, std::string> cases[] = {
      {"gone", "not this chassis: gone backing is absent at " + file("tools/gone")},
      {"folder", "not this chassis: folder backing is absent at " + file("tools")},
      {"uncrated", "not this chassis: uncrated backing is absent at " + file("bin/uncrated")},
      {"plain", "spawn " + file("plain") + ": Permission denied"},
  };
  for (const auto& [name, error] : cases) {
    auto run = chassis::run_program(name, {}, std::nullopt, {}, 30);
    ASSERT_FALSE(run.has_value()) << name;
    EXPECT_EQ(run.error(), error);
  }
}

TEST_F(RunProgram, AProgramStillRunningAtItsTimeOutIsLeftRunningAndReapedLater) {
  write_crates(file("crates.qrm"), {{"harrow", HARROW_STANDIN_BIN}});
  const std::string go = file("go");
  const std::vector<std::string> args = {"seats"};
  const Pairs hold = {{"HARROW_STANDIN_HOLD", go}};
  const std::int64_t start = platform::monotonic_us();
  auto run = chassis::run_program("harrow", args, std::nullopt, hold, 0.3);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "no answer within 0.3s (the child keeps running under its own ceiling)");
  // The call waits out the whole limit, 0.3 s being 300,000 microseconds, before giving up.
  EXPECT_GE(platform::monotonic_us() - start, 300'000);

  // The stand-in is this process's only child: it still runs, and once cued it ends and is
  // reaped (a zombie would keep its /proc entry).
  const std::vector<int> left = test_support::children_of(static_cast<int>(platform::process_id()));
  // A missing stat falls back to state 'Z' below, so a child that has already vanished fails the
  // check just as a zombie would.
  ASSERT_EQ(left.size(), 1u) << "the child was not left running";
  EXPECT_NE(test_support::process_stat(left[0]).value_or(test_support::ProcessStat{'Z'}).state,
            'Z');
  touch(go);
  // Once cued, the stat disappearing shows the child was reaped rather than left a zombie.
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_stat(left[0]); }))
      << "child " << left[0] << " was not reaped";
}

}  // namespace
