// A temporary chassis root for one test: DORSK_ROOT points at a fresh directory, and both are
// put back when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chassis::testing {

// The flag that makes chassis_test print chassis_root() and exit instead of running tests.
inline constexpr const char* kPrintRootFlag = "--print-chassis-root";

// Sets or (with nullopt) removes an environment variable.
void set_env(const char* name, const std::optional<std::string>& value);

class ChassisRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& root() const { return root_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
  std::optional<std::string> saved_root_;
};

}  // namespace chassis::testing
