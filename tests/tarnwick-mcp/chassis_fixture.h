// The one fixture of the in-process tests that touch chassis tables: a fresh temporary chassis
// root named by DORSK_ROOT for the life of the test, with every other variable that steers the
// server unset, and small helpers that write and read the tables the tests arrange.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "server_process.h"
#include "tarnwick/directory.h"
#include "tests/support/child_environment.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {

// The variables that change what the server does: the fixture owns all of them for the life of
// a test, and puts back what the shell had when the test ends.
inline constexpr const char* kSteeringVariables[] = {
    "DORSK_ROOT", "ORVANE_PLAN", "TARNWICK_DB", "ORVANE_PHONE", "TARNWICK_FROM", "VELMARA_CAP"};

class ChassisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSteeringVariables) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ASSERT_EQ(::unsetenv(name), 0) << name;
    }
    ASSERT_EQ(::setenv("DORSK_ROOT", root_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    for (const char* name : kSteeringVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& file) const { return root_.path() + "/" + file; }

 private:
  TempRoot root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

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

// Every row of the table at path as row_json gives it (none when it cannot be opened).
inline std::vector<wire::JsonValue> rows_of(const std::string& path) {
  std::vector<wire::JsonValue> rows;
  auto table = qrm::open_table(path);
  if (!table) return rows;
  for (std::uint64_t r = 0; r < table->record_count(); ++r)
    rows.push_back(qrm::row_json(*table, r));
  return rows;
}

// Appends rows to a chassis table, creating it with the given fields when it is missing.
inline void append_rows(const std::string& path, std::span<const qrm::FieldSpec> fields,
                        const std::vector<wire::JsonValue>& rows) {
  auto writer =
      platform::path_exists(path) ? qrm::open_writer(path) : qrm::create_table(path, fields, 16);
  ASSERT_TRUE(writer.has_value()) << path;
  for (const wire::JsonValue& row : rows) {
    auto values = qrm::values_from_json(writer->fields(), row);
    ASSERT_TRUE(values.has_value()) << values.error();
    ASSERT_TRUE(qrm::append_row(*writer, values->values()).has_value());
  }
  ASSERT_TRUE(qrm::commit(*writer).has_value());
}

// The table's root (its mero digest in hex) as the tools report it; "" when it cannot be read.
inline std::string root_of(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return "";
  auto digest = qrm::table_digest(*table);
  return digest ? qrm::address_hex(digest->digest) : "";
}

// The route table waymark.qrm as the chassis's route program lays it out.
inline std::vector<qrm::FieldSpec> waymark_fields() {
  return {chassis::text_field("domain"),  chassis::text_field("target"),
          chassis::text_field("mode"),    chassis::text_field("lane"),
          chassis::text_field("via"),     chassis::text_field("status"),
          chassis::text_field("posture"), chassis::text_field("note"),
          chassis::timestamp_field("at")};
}

// A member of a row object; a marker text when the member is missing.
inline const wire::JsonValue& cell(const wire::JsonValue& row, std::string_view field) {
  static const wire::JsonValue kMissing("<missing>");
  const wire::JsonValue* v = wire::json_member(row, field);
  return v ? *v : kMissing;
}

// A text value, or a marker showing what the value is instead.
inline std::string text(const wire::JsonValue& v) {
  return v.as_string() ? *v.as_string() : "<not text: " + wire::json_write(v) + ">";
}

// Every table in the root passes the operator's full check, `qrm verify` run by the built tool
// at qrm_bin.
inline void expect_tables_verify(const std::string& root, const std::string& qrm_bin) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().extension() != ".qrm") continue;
    auto verify =
        platform::run_to_end(test_support::clean_child(qrm_bin, {"verify", entry.path().string()}),
                             {}, std::chrono::seconds(60));
    ASSERT_TRUE(verify.has_value()) << entry.path();
    EXPECT_TRUE(verify->status.success()) << entry.path() << ":\n" << verify->out;
  }
}

}  // namespace tarnwick_mcp::testing
