/*
 * Gives each test its own fresh directory under the system temp directory, pointing DORSK_ROOT at
 * it in SetUp; TearDown restores the earlier value, or its absence, and deletes the tree.
 */
#include "tests/chassis/chassis_fixture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/system.h"

namespace chassis::testing {

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void ChassisRoot::SetUp() {
  // Process id plus this static counter keep directory names distinct across fixtures in one
  // process and across processes running at once.
  static std::atomic<int> counter{0};
  root_ =
      (std::filesystem::temp_directory_path() /
       ("chassis_test-" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++)))
          .string();
  std::filesystem::create_directories(root_);
  saved_root_ = platform::get_env("DORSK_ROOT");
  set_env("DORSK_ROOT", root_);
}

void ChassisRoot::TearDown() {
  set_env("DORSK_ROOT", saved_root_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace chassis::testing
