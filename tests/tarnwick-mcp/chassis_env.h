// In-process tests that touch chassis tables: a fresh temporary chassis root named by
// DORSK_ROOT for the life of the fixture, with the variables that would change plans unset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file.h"
#include "qrm-core/row_json.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/write.h"
#include "server_process.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {

class ChassisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("DORSK_ROOT", root_.path().c_str(), 1), 0);
    unsetenv("ORVANE_PLAN");
    unsetenv("TARNWICK_DB");
  }
  void TearDown() override { unsetenv("DORSK_ROOT"); }

  std::string path(const std::string& file) const { return root_.path() + "/" + file; }

  TempRoot root_;
};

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

// A member of a row object; a marker text when the member is missing.
inline const wire::JsonValue& cell(const wire::JsonValue& row, std::string_view field) {
  static const wire::JsonValue kMissing("<missing>");
  const wire::JsonValue* v = wire::json_member(row, field);
  return v ? *v : kMissing;
}

inline std::string text(const wire::JsonValue& v) {
  return v.as_string() ? *v.as_string() : "<not text: " + wire::json_write(v) + ">";
}

}  // namespace tarnwick_mcp::testing
