// A temporary chassis root for in-process tests of plans, capabilities and minting: DORSK_ROOT
// points at it for the life of the fixture, the variables that steer plans and lines are
// cleared, and small helpers write the tables the tests arrange.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "server_process.h"
#include "tarnwick/directory.h"

namespace tarnwick_mcp::testing {

// One cell a test writes: text, a 64-bit number, a boolean, or null.
struct TestCell {
  enum class Kind { kNull, kText, kNumber, kBool } kind = Kind::kNull;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
};
inline TestCell T(std::string text) { return {TestCell::Kind::kText, std::move(text)}; }
inline TestCell N(std::int64_t n) { return {TestCell::Kind::kNumber, {}, n}; }
inline TestCell B(bool b) { return {TestCell::Kind::kBool, {}, 0, b}; }
inline TestCell Null() { return {}; }

// Appends rows to the table at path, creating it with fields when it is missing.
inline void write_rows(const std::string& path, const std::vector<qrm::FieldSpec>& fields,
                       const std::vector<std::vector<TestCell>>& rows) {
  auto open = [&]() -> std::expected<qrm::Tallow, qrm::Code> {
    if (platform::path_exists(path)) return qrm::open_writer(path);
    return qrm::create_table(path, fields, 64);
  };
  auto writer = open();
  ASSERT_TRUE(writer.has_value()) << path << ": " << qrm::error_name(writer.error());
  for (const auto& row : rows) {
    std::vector<qrm::Value> values;
    for (const TestCell& c : row) {
      switch (c.kind) {
        case TestCell::Kind::kNull:
          values.push_back(qrm::Value::null());
          break;
        case TestCell::Kind::kText:
          values.push_back(qrm::Value::variable(c.text));
          break;
        case TestCell::Kind::kNumber:
          values.push_back(qrm::Value::signed64(c.number));
          break;
        case TestCell::Kind::kBool:
          values.push_back(qrm::Value::boolean(c.flag));
          break;
      }
    }
    auto appended = qrm::append_row(*writer, values);
    ASSERT_TRUE(appended.has_value()) << qrm::error_name(appended.error());
  }
  ASSERT_TRUE(qrm::commit(*writer).has_value());
}

// A table of text columns only (sockets.qrm, livery.qrm, dns.qrm).
inline void write_text_rows(const std::string& path, const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& rows) {
  std::vector<qrm::FieldSpec> fields;
  for (const auto& c : columns) fields.push_back(chassis::text_field(c));
  std::vector<std::vector<TestCell>> cells;
  for (const auto& row : rows) {
    std::vector<TestCell> r;
    for (const auto& text : row) r.push_back(T(text));
    cells.push_back(std::move(r));
  }
  write_rows(path, fields, cells);
}

// The current plans.qrm layout.
inline std::vector<qrm::FieldSpec> plan_fields() {
  return {chassis::text_field("kind"),        chassis::text_field("name"),
          chassis::text_field("tools"),       chassis::text_field("by_cell"),
          chassis::timestamp_field("at"),     chassis::i64_field("per_minute", true),
          chassis::i64_field("per_day", true)};
}

// plans.qrm rows (kind, name, tools) with null ceilings.
inline void write_plan_rows(const std::string& root,
                            const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<TestCell>> cells;
  for (const auto& r : rows) {
    cells.push_back({T(r[0]), T(r[1]), T(r[2]), T("test"), N(1), Null(), Null()});
  }
  write_rows(root + "/plans.qrm", plan_fields(), cells);
}

inline void write_socket_rows(const std::string& root,
                              const std::vector<std::vector<std::string>>& rows) {
  write_text_rows(root + "/sockets.qrm", {"agent", "spell", "state"}, rows);
}

// Enrols a line in the root's directory.
inline tarnwick::Line enroll(const std::string& root, const std::string& name,
                             const std::string& kind = "agent") {
  auto directory = tarnwick::open_directory(root + "/tarnwick.qrm");
  EXPECT_TRUE(directory.has_value());
  if (!directory) return {};
  auto enrolled = tarnwick::enroll_line(*directory, name, kind, "seat1", 1);
  EXPECT_TRUE(enrolled.has_value()) << (enrolled ? "" : enrolled.error());
  return enrolled ? enrolled->line : tarnwick::Line{};
}

// A dns.qrm naming this machine's loopback as the phonebook, so role inference yields the
// authority.
inline void make_authority(const std::string& root) {
  write_text_rows(root + "/dns.qrm", {"name", "value"}, {{"phonebook", "127.0.0.1:7070"}});
}

class ChassisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSteering) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("DORSK_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kSteering) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& file) const { return root_.path() + "/" + file; }

 private:
  static constexpr const char* kSteering[] = {"DORSK_ROOT",   "ORVANE_PLAN",   "TARNWICK_DB",
                                              "ORVANE_PHONE", "TARNWICK_FROM", "VELMARA_CAP"};
  TempRoot root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace tarnwick_mcp::testing
