/*
 * Writes and retires the mount tools' rows in waymark.qrm and computes the program fingerprint
 * each row's note carries. append_mounted builds one fixed nine-value row from a Mount and appends
 * it in a single commit. tombstone_mounted does both its reading and its deletions inside one
 * write_and_commit callback. file_sha256 streams the child's program through SHA-256 in 1 MiB
 * chunks and gives "unresolved" on any problem.
 */
#include "tarnwick-mcp/tools/mount/route_rows.h"

#include <array>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "wire/text.h"

namespace tarnwick_mcp::route_rows {
namespace {

constexpr std::string_view kTable = "waymark.qrm";
constexpr std::string_view kMounted = "mounted";
// An executable larger than this is not hashed; its note says "unresolved".
constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{4} << 30;

}  // namespace

// The size is checked up front and the running offset again after every read, so a file that grows
// past 4294967296 bytes (4 GiB) while being read still gives "unresolved". A read of 0 bytes ends
// the loop.
std::string file_sha256(const std::string& path) {
  constexpr std::string_view kUnresolved = "unresolved";
  if (!platform::is_regular_file(path)) return std::string(kUnresolved);
  auto file = platform::File::open_read(path);
  if (!file) return std::string(kUnresolved);
  auto size = file->size();
  // !size covers a size query that failed.
  if (!size || *size > kMaxHashedBytes) return std::string(kUnresolved);
  qrm::Sha256State state;
  qrm::sha256_init(state);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t offset = 0;
  while (true) {
    auto got = file->read_at(offset, chunk);
    if (!got) return std::string(kUnresolved);
    if (*got == 0) break;
    qrm::sha256_update(state, std::span<const std::uint8_t>(chunk.data(), *got));
    offset += *got;
    if (offset > kMaxHashedBytes) return std::string(kUnresolved);
  }
  return qrm::digest_hex(qrm::sha256_final(state));
}

std::expected<std::uint64_t, std::string> append_mounted(const Mount& mount) {
  const std::string domain_text = mount.name();
  // For example, command "node" gives target "mcp:node". The note's hash is of mount.program(),
  // which can differ from the command text.
  const std::string target = "mcp:" + mount.command();
  const std::string note = "mounted child sha256 " + file_sha256(mount.program()) + "; cmd " +
                           mount.command() + " " + wire::join(mount.args(), " ") + "; verbs " +
                           wire::join(mount.tool_names(), " ");
  // The values are positional, in the column order of the table's shape. domain_text, the mount's
  // name, is what tombstone_mounted later matches against the domain column, and the status it
  // looks for is kMounted. The last value is the wall clock in microseconds.
  const std::array<qrm::Value, 9> row = {
      qrm::Value::variable(domain_text),
      qrm::Value::variable(target),
      qrm::Value::variable(kMounted),
      qrm::Value::variable(std::string_view()),
      qrm::Value::variable(std::string_view("door:mount")),
      qrm::Value::variable(kMounted),
      qrm::Value::variable(std::string_view("fail-closed")),
      qrm::Value::variable(note),
      qrm::Value::signed64(platform::wall_clock_us()),
  };
  // On success, the new row's number, which the mount card reports.
  auto appended = chassis::append_and_commit(chassis::table_path(kTable), row);
  if (!appended) return std::unexpected(chassis::store_failure(appended.error()));
  return *appended;
}

std::expected<std::uint64_t, std::string> tombstone_mounted(std::string_view name) {
  // Set inside the callback but reported only after write_and_commit returns, and only when the
  // store did not fail.
  std::optional<std::string> lacks;  // a column the table does not have
  auto done = chassis::write_and_commit(
      chassis::table_path(kTable),
      [&](chassis::TableWriter& writer) -> std::expected<std::uint64_t, chassis::StoreError> {
        // Read under the writer's lock, so the rows found are the rows tombstoned.
        auto table = chassis::read_table(writer.path());
        if (!table) return std::unexpected(std::move(table.error()));
        std::vector<std::uint64_t> rows;
        const auto domain = qrm::field_position(*table, "domain");
        const auto status = qrm::field_position(*table, "status");
        if (!domain || !status) {
          lacks = std::string(kTable) + " lacks " + (domain ? "status" : "domain");
          return std::uint64_t{0};  // nothing was changed, so nothing is committed
        }
        // A row matches when both cells are text, its status is exactly "mounted" (case kept) and
        // its domain equals name with ASCII case ignored. For example, "Fs" matches a row whose
        // domain is "fs".
        chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
          auto cell_domain = row.text(domain);
          auto cell_status = row.text(status);
          if (cell_domain && cell_status && *cell_status == kMounted &&
              wire::ascii_iequals(*cell_domain, name)) {
            rows.push_back(row.row());
          }
        });
        // Deletions start only after the scan has finished, and work over the collected row
        // numbers.
        for (std::uint64_t row : rows) {
          // An address that cannot be computed becomes a write-step StoreError carrying its code,
          // so it passes through the same ambiguity check as a failed delete.
          auto address = qrm::leaf_of_row(*table, row);
          auto dead = address ? writer.delete_by_address(*address)
                              : std::expected<std::uint64_t, chassis::StoreError>(std::unexpected(
                                    chassis::StoreError{address.error(), chassis::StoreStep::kWrite,
                                                        writer.path(), std::nullopt}));
          // Two identical route rows share one address, which then names neither: each is
          // still one of the rows to release, so it goes by its row number.
          if (!dead && dead.error().code == qrm::Code::kAmbiguousAddress) {
            auto by_row = writer.tombstone(row);
            if (!by_row) return std::unexpected(std::move(by_row.error()));
          } else if (!dead) {
            return std::unexpected(std::move(dead.error()));
          }
        }
        // Every row found is counted, whichever way it was removed; the first failure ends the
        // callback with that store error instead.
        return static_cast<std::uint64_t>(rows.size());
      });
  // A store failure is reported before a missing column.
  if (!done) return std::unexpected(chassis::store_failure(done.error()));
  if (lacks) return std::unexpected(std::move(*lacks));
  return *done;
}

}  // namespace tarnwick_mcp::route_rows
