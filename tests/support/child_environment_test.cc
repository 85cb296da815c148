/*
 * Checks clean_child against real programs: printenv lists the child's whole environment, which is
 * read back into a map, and echo shows which arguments arrived.
 */
#include "tests/support/child_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "platform/system.h"

namespace test_support {
namespace {

// Splits each output line at its first '=', so a value holding '=' stays whole, and a line without
// '=' maps to an empty value. A run that failed fails the test, and a run that never started gives
// an empty map.
std::map<std::string, std::string> environment_of(const platform::SpawnOptions& options) {
  auto run = platform::run_to_end(options, "", std::chrono::seconds(30));
  EXPECT_TRUE(run.has_value() && run->status.success());
  std::map<std::string, std::string> seen;
  if (!run) return seen;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    seen[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return seen;
}

TEST(CleanChild, SeesThePassedOnVariablesAndTheTestsOwnOnly) {
  // All of these, HOME included, stay set in this process while the child runs. Comparing the
  // whole map with `expected` shows that none of them reaches the child.
  const ScopedVariable shell[] = {
      {"DORSK_ROOT", "/developer/root"}, {"ORVANE_PLAN", "fleet"},  {"ORVANE_PHONE", "x"},
      {"TARNWICK_FROM", "someone"},      {"TARNWICK_DB", "/x.qrm"}, {"VELMARA_CAP", "vm_x"},
      {"QRM_HASH_PATH", "portable"},     {"HOME", "/home/dev"},
  };
  std::map<std::string, std::string> expected;
  for (const char* name : kPassedOn) {
    if (auto value = platform::get_env(name)) expected[name] = *value;
  }
  expected["DORSK_ROOT"] = "/later";  // the later of two pairs wins
  expected["ORVANE_PHONE"] = "";      // a blank value is passed, not dropped
  expected["ARG"] = "a=b c";

  EXPECT_EQ(environment_of(clean_child("/usr/bin/printenv", {},
                                       {{"DORSK_ROOT", "/first"},
                                        {"ORVANE_PHONE", ""},
                                        {"ARG", "a=b c"},
                                        {"DORSK_ROOT", "/later"}})),
            expected);
}

TEST(CleanChild, ArgumentsReachTheProgramUnchanged) {
  auto run = platform::run_to_end(clean_child("/bin/echo", {"-n", "X=1", "--", "two words"}), "",
                                  std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->status.success());
  // The '=' argument and the '--' both reach echo unchanged, because env stops reading assignments
  // once it meets the program path.
  EXPECT_EQ(run->out, "X=1 -- two words");
}

}  // namespace
}  // namespace test_support
