// A temporary folder holding a directory table, and rows written into it directly (as another
// writer would), bypassing enrolment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"

namespace tarnwick::testing {

class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("tarnwick_test-" + std::to_string(platform::process_id()) + "-" +
               std::to_string(counter++));
    std::filesystem::create_directories(folder_);
  }
  // Every table a test leaves behind passes the store's full check.
  void TearDown() override {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().extension() == ".qrm") expect_sound(entry.path().string());
    }
  }
  ~DirectoryTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string file(const std::string& name) const { return (folder_ / name).string(); }

  Directory open() {
    auto directory = open_directory(file("tarnwick.qrm"));
    EXPECT_TRUE(directory.has_value()) << directory.error();
    return directory.value_or(Directory{file("tarnwick.qrm")});
  }

  // Appends a row as another writer might: any number, bcid and name.
  static void write_row(const Directory& directory, const std::string& number, const Bcid& bcid,
                        const std::string& name, const std::string& kind,
                        std::optional<std::string> seat) {
    auto writer = qrm::open_writer(directory.path);
    ASSERT_TRUE(writer.has_value()) << qrm::error_name(writer.error());
    const qrm::Value values[] = {qrm::Value::variable(number),
                                 qrm::Value::fixed(std::span<const std::uint8_t>(bcid)),
                                 qrm::Value::variable(name),
                                 qrm::Value::variable(kind),
                                 seat ? qrm::Value::variable(*seat) : qrm::Value::null(),
                                 qrm::Value::signed64(1)};
    ASSERT_TRUE(qrm::append_row(*writer, values).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }

  static std::uint64_t row_count(const std::string& path) {
    auto table = qrm::open_table(path);
    EXPECT_TRUE(table.has_value());
    return table ? table->record_count() : 0;
  }

  // The store's full check: a writer opens only a table whose every committed row checks.
  static void expect_sound(const std::string& path) {
    auto writer = qrm::open_writer(path);
    EXPECT_TRUE(writer.has_value()) << path << ": " << qrm::error_name(writer.error());
  }

  std::filesystem::path folder_;
};

}  // namespace tarnwick::testing
