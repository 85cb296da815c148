// A fresh directory per test, removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system.h"

namespace platform::testing {

class TestDir {
 public:
  TestDir() {
    // Shared by every TestDir in the process; together with the process id it gives each directory
    // its own name, even across test processes running at once.
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("platform_test-" + std::to_string(process_id()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    // Errors are dropped so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  // Only builds the path; no file is created.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace platform::testing
