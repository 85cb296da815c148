// Landing received rows in a local replica, by position in the authority's order.
//
// The rows a replica holds are the first rows of the authority's table, so what a pull brings
// goes after them. Which received rows are new is decided by position, never by looking rows
// up among those held: a table may hold one row text several times (dns rows carry no time),
// and every copy must land for the replica to reach the authority's root.
//
// The authority answers the rows after the prefix of its table whose root the puller sent, or
// its whole table when that root is unknown there (as it always is when the two copies'
// schemas differ). So the received rows follow some prefix of the held ones (all of them,
// unless another pull landed rows since the root was sent) and, together with that prefix,
// give the authority's root; or, under another schema, the held rows are the first of the
// received ones. Rows are compared by their leaves under the local schema, which is how the
// held rows were landed.
#include <algorithm>
#include <chrono>
#include <vector>

#include "chassis/tables.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "tarnwick-mcp/replication/replication.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Another writer of a replica (a `pull` command beside the start-up pull) holds it for one
// landing at most.
constexpr std::chrono::milliseconds kWriterWait{2000};

std::unexpected<std::string> store_failure(const std::string& path, std::string_view step,
                                           const chassis::StoreError& error) {
  return std::unexpected(chassis::store_error(path + ": " + std::string(step), error.code));
}

// The leaves of the table's live rows, in row order.
std::expected<std::vector<qrm::Digest>, std::string> held_leaves(const std::string& path,
                                                                 const qrm::Table& table) {
  std::vector<qrm::Digest> leaves;
  std::optional<qrm::Code> failure;
  chassis::for_each_live_row(table, [&](const chassis::RowReader& row) {
    if (failure) return;
    auto leaf = qrm::leaf_of_row(table, row.row());
    if (leaf) {
      leaves.push_back(*leaf);
    } else {
      failure = leaf.error();
    }
  });
  if (failure) return std::unexpected(chassis::store_error(path + ": leaf", *failure));
  return leaves;
}

// The first received row the replica lacks, or nullopt when the held rows are not a prefix of
// the authority's table.
std::optional<std::size_t> first_new_row(std::span<const qrm::Digest> held,
                                         std::span<const qrm::Digest> received,
                                         const qrm::Digest& schema_hash,
                                         std::string_view their_root) {
  const std::string wanted = wire::ascii_lower(wire::trim(their_root));
  // The longest prefix of the held rows after which the received rows complete the
  // authority's table; the held rows past it must be the first received ones.
  for (std::size_t prefix = held.size() + 1; prefix-- > 0;) {
    const std::size_t repeated = held.size() - prefix;
    if (repeated > received.size()) break;
    if (!std::equal(held.begin() + prefix, held.end(), received.begin())) continue;
    std::vector<qrm::Digest> leaves(held.begin(), held.begin() + prefix);
    leaves.insert(leaves.end(), received.begin(), received.end());
    if (qrm::address_hex(qrm::mero_digest(schema_hash, leaves)) == wanted) return repeated;
  }
  // The whole table under another schema, whose roots never match here.
  if (held.size() <= received.size() && std::equal(held.begin(), held.end(), received.begin())) {
    return held.size();
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, std::string> land_rows(const std::string& path,
                                                    std::span<const std::string> rows,
                                                    std::string_view their_root) {
  // The writer first: under its lock nobody else appends between reading the held rows and
  // appending after them.
  auto writer = chassis::TableWriter::open_waiting(path, kWriterWait);
  if (!writer) return std::unexpected(chassis::located_error(writer.error()));
  const std::span<const qrm::Field> fields = writer->fields();

  std::vector<qrm::JsonRow> received;
  std::vector<qrm::Digest> received_leaves;
  received.reserve(rows.size());
  received_leaves.reserve(rows.size());
  for (const std::string& text : rows) {
    auto object = wire::json_parse(text);
    if (!object) return std::unexpected(path + ": row is not JSON: " + object.error());
    auto values = qrm::values_from_json(fields, *object);
    if (!values) return std::unexpected(std::move(values.error()));
    received_leaves.push_back(qrm::leaf_of_values(fields, values->values()));
    received.push_back(std::move(*values));
  }

  auto table = chassis::open_for_reading(path);
  if (!table) return std::unexpected(table.error());
  auto leaves = held_leaves(path, *table);
  if (!leaves) return std::unexpected(leaves.error());

  auto first_new =
      first_new_row(*leaves, received_leaves, qrm::schema_hash(table->fields()), their_root);
  if (!first_new) {
    return std::unexpected(path + ": diverged from the authority's table; nothing landed");
  }

  // A failed append returns before the commit: the writer is dropped with the batch's rows
  // uncommitted, and they are abandoned.
  std::uint64_t appended = 0;
  for (std::size_t i = *first_new; i < received.size(); ++i) {
    auto row = writer->append(received[i].values());
    if (!row) return store_failure(path, "append", row.error());
    ++appended;
  }
  if (auto committed = writer->commit(); !committed) {
    return store_failure(path, "commit", committed.error());
  }
  return appended;
}

}  // namespace tarnwick_mcp
