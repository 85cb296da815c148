/*
 * Tests how the chassis root and name are derived. A trimmed DORSK_ROOT wins and a blank one
 * counts as unset. Failing that, a walk up from the executable's directory finds the nearest
 * directory holding a regular file crates.qrm, with the working directory as the fallback. Host
 * names give their first label, trimmed and lowered.
 */
#include "chassis/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/chassis/chassis_fixture.h"
#include "tests/support/child_environment.h"

namespace {

namespace fs = std::filesystem;
using chassis::testing::ChassisRoot;
using chassis::testing::set_env;

using Environment = ChassisRoot;

TEST_F(Environment, DorskRootIsTrimmedAndBlankIsIgnored) {
  EXPECT_EQ(chassis::chassis_root(), root());
  EXPECT_EQ(chassis::table_path("dns.qrm"), root() + "/dns.qrm");

  // Leading and trailing spaces, tabs and newlines are trimmed from the variable's value.
  set_env("DORSK_ROOT", " \t" + root() + " \n");
  EXPECT_EQ(chassis::chassis_root(), root());

  set_env("DORSK_ROOT", std::nullopt);
  // With DORSK_ROOT unset the root comes from the walk. Each blank value must give that same
  // result, so blank is treated exactly as unset.
  const std::string without = chassis::chassis_root();
  EXPECT_NE(without, "");
  for (const char* blank : {"", "   ", "\t\r\n"}) {
    set_env("DORSK_ROOT", std::string(blank));
    EXPECT_EQ(chassis::chassis_root(), without) << '"' << blank << '"';
  }
}

// The walk starts at the executable's own directory, so the test runs a hard link of this
// binary placed under a directory that holds crates.qrm (a link, so nothing is copied; it needs
// the same file system, hence a directory beside the binary). DORSK_ROOT is blank for the
// child, which must make it walk.
TEST(AncestorWalk, FindsTheNearestDirectoryWithCratesTable) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // The process id in the name keeps concurrent runs of this test apart.
  const fs::path walk =
      fs::path(*exe).parent_path() / ("walk-" + std::to_string(platform::process_id()));
  const fs::path bin = walk / "fleet" / "bin";
  fs::create_directories(bin);
  std::error_code linked;
  fs::create_hard_link(*exe, bin / "chassis_test", linked);
  // A failed link removes the tree made so far before skipping.
  if (linked) {
    fs::remove_all(walk);
    GTEST_SKIP() << "cannot hard-link the test binary: " << linked.message();
  }
  // The child's working directory is not an ancestor of bin, so getting it back can only come from
  // the fallback.
  const fs::path cwd = walk / "elsewhere";
  fs::create_directories(cwd);
  auto root_seen = [&] {
    platform::SpawnOptions options =
        test_support::clean_child((bin / "chassis_test").string(),
                                  {chassis::testing::kPrintRootFlag}, {{"DORSK_ROOT", "  "}});
    options.working_directory = cwd.string();
    auto run = platform::run_to_end(options, {});
    // A spawn failure or an unsuccessful exit becomes a text that no path equals, so the
    // expectation fails visibly.
    return run && run->status.success() ? run->out : "(helper failed)";
  };

  std::ofstream(walk / "crates.qrm") << "any bytes";
  // The directory named crates.qrm in fleet is nearer than walk but must be passed over, so the
  // walk reaches walk itself.
  fs::create_directories(walk / "fleet" / "crates.qrm");  // a directory is not the table
  EXPECT_EQ(root_seen(), walk.string());

  // A table in bin, the executable's own directory, is nearest of all and wins over the one in
  // walk.
  std::ofstream(walk / "fleet" / "bin" / "crates.qrm") << "nearer";
  EXPECT_EQ(root_seen(), bin.string());

  fs::remove(walk / "fleet" / "bin" / "crates.qrm");
  fs::remove(walk / "crates.qrm");
  // An ancestor above the test's tree may hold crates.qrm. The fallback is checked only when none
  // does.
  bool ancestor_has_table = false;
  for (fs::path p = walk; p != p.parent_path(); p = p.parent_path()) {
    ancestor_has_table = ancestor_has_table || fs::is_regular_file(p / "crates.qrm");
  }
  if (!ancestor_has_table) {
    EXPECT_EQ(root_seen(), cwd.string());  // the current directory
  }
  fs::remove_all(walk);
}

TEST(ChassisName, FirstLabelTrimmedAndLowered) {
  using namespace std::string_literals;
  struct Case {
    std::string host;
    const char* name;
  } cases[] = {
      {"Seat-07.example.net", "seat-07"},
      {"  SEAT-07.Example.NET\r\n", "seat-07"},
      {"seat-07\0\0\0"s, "seat-07"},
      {" seat-07 \0\0 "s, "seat-07"},
      {"seat-07 .example", "seat-07"},
      {"ÉCLAIR.lan", "éclair"},
      {"", "unknown"},
      {"   ", "unknown"},
      {"\0\0"s, "unknown"},
      {" \0 "s, "unknown"},
      {".example.net", "unknown"},
      {" .example.net", "unknown"},
  };
  // Whitespace and NULs are stripped around the first label, and an empty label gives unknown:
  // ".example.net" has nothing before its first dot.
  for (const Case& c : cases) {
    EXPECT_EQ(chassis::chassis_name_from_host(c.host), c.name) << '"' << c.host << '"';
  }
}

}  // namespace
