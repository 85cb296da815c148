/*
 * Shared fixtures for the dnsx tests. TempRoot makes a directory under the system temp path, named
 * by process id and a running count, and removes it with its contents on destruction. write_dns
 * creates a fresh table at a given path, appends name/value(/scope) rows, commits them, then
 * tombstones the rows marked dead and commits again.
 */
#include "tests/dnsx/dns_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "chassis/tables.h"
#include "platform/system.h"
#include "qrm-core/write.h"

namespace dnsx::testing {

TempRoot::TempRoot() {
  // The process id keeps parallel test processes apart, and the counter keeps apart the TempRoots
  // made within one process.
  static std::atomic<int> counter{0};
  path_ =
      (std::filesystem::temp_directory_path() /
       ("dnsx_test-" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++)))
          .string();
  std::filesystem::create_directories(path_);
}

TempRoot::~TempRoot() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_dns(const std::string& path, const std::vector<DnsRow>& rows, bool with_scope) {
  std::vector<qrm::FieldSpec> fields{chassis::text_field("name"), chassis::text_field("value")};
  if (with_scope) fields.push_back(chassis::text_field("scope"));
  auto writer = qrm::create_table(path, fields, 8);
  // ASSERT_* in a void helper only returns from the helper: the calling test is marked failed but
  // goes on running.
  ASSERT_TRUE(writer) << qrm::error_name(writer.error());
  std::vector<std::uint64_t> dead;
  for (const DnsRow& row : rows) {
    std::vector<qrm::Value> values{qrm::Value::variable(row.name), qrm::Value::variable(row.value)};
    if (with_scope) values.push_back(qrm::Value::variable(row.scope));
    auto appended = qrm::append_row(*writer, values);
    ASSERT_TRUE(appended) << qrm::error_name(appended.error());
    if (row.dead) dead.push_back(*appended);
  }
  // Tombstoning uses the row numbers returned by append_row, so the appends are committed first
  // and the tombstones get a commit of their own.
  ASSERT_TRUE(qrm::commit(*writer));
  for (std::uint64_t row : dead) ASSERT_TRUE(qrm::tombstone_row(*writer, row));
  ASSERT_TRUE(qrm::commit(*writer));
}

}  // namespace dnsx::testing
