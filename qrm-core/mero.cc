/*
 * Computes mero digests in three steps: row leaves are hashed through LeafMessages, a root is made
 * by hashing adjacent pairs level by level, and a final hash binds the schema hash, the live count
 * and the root. table_digest covers every LIVE row and fails on any bad row. prefix_for_root skips
 * failing rows and looks for a leaf count whose digest equals a given hex address.
 */
#include "qrm-core/mero.h"

#include <algorithm>
#include <cstring>

#include "qrm-core/byte_order.h"
#include "qrm-core/leaf_message.h"
#include "qrm-core/mero_levels.h"
#include "wire/text.h"

namespace qrm {

Digest leaf_of_values(std::span<const Field> fields, std::span<const Value> values) {
  LeafMessages messages(fields);
  messages.begin_row();
  const std::size_t count = std::min(fields.size(), values.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Value& value = values[i];
    if (value.is_null()) {
      messages.add_null(i);
    } else {
      // encode writes straight into the space sized by encoded_size, so the value needs no
      // separate buffer.
      value.encode(messages.add_value_space(i, value.encoded_size()));
    }
  }
  messages.end_row();
  return messages.hash_and_clear().front();
}

std::expected<Digest, Code> leaf_of_row(const Table& table, std::uint64_t row) {
  // A row at or past record_count is refused as kRowTorn before any cell is read.
  if (row >= table.record_count()) return std::unexpected(Code::kRowTorn);
  LeafMessages messages(table.fields());
  if (auto added = add_row_message(messages, table, row); !added) {
    return std::unexpected(added.error());
  }
  return messages.hash_and_clear().front();
}

Digest mero_root(std::span<const Digest> leaves) {
  // No leaves give a default-constructed Digest. A single leaf skips the loop and is its own root.
  if (leaves.empty()) return Digest{};
  std::vector<Digest> level(leaves.begin(), leaves.end());
  std::vector<std::uint8_t> messages;
  std::vector<std::span<const std::uint8_t>> spans;
  while (level.size() > 1) {
    const std::size_t pairs = level.size() / 2;
    // Each pair message is 65 bytes: the tag 0x01, then the left and right digests. The buffer is
    // reused across levels.
    messages.resize(pairs * 65);
    spans.clear();
    for (std::size_t i = 0; i < pairs; ++i) {
      std::uint8_t* m = messages.data() + i * 65;
      m[0] = 0x01;
      std::memcpy(m + 1, level[2 * i].data(), 32);
      std::memcpy(m + 33, level[2 * i + 1].data(), 32);
      spans.emplace_back(m, 65);
    }
    std::vector<Digest> next = sha256_many(spans);
    // An odd last node is carried up unhashed. With five leaves a..e, the levels are [ab, cd, e],
    // then [abcd, e], then the root H(abcd, e).
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

Digest mero_digest_of_root(const Digest& schema_hash, std::uint64_t live_count,
                           const Digest& root) {
  // The message starts with "MERO" and 0x01. The schema hash and the live count each follow their
  // u64 length (32 and 8), and the root comes last.
  std::vector<std::uint8_t> message = {'M', 'E', 'R', 'O', 0x01};
  append_u64(message, 32);
  message.insert(message.end(), schema_hash.begin(), schema_hash.end());
  append_u64(message, 8);
  append_u64(message, live_count);
  message.insert(message.end(), root.begin(), root.end());
  return sha256(message);
}

Digest mero_digest(const Digest& schema_hash, std::span<const Digest> leaves) {
  return mero_digest_of_root(schema_hash, leaves.size(), mero_root(leaves));
}

std::expected<TableDigest, Code> table_digest(const Table& table) {
  auto live = collect_live_leaves(table, /*skip_failing_rows=*/false);
  if (!live) return std::unexpected(live.error());
  return TableDigest{mero_digest(schema_hash(table.fields()), live->leaves), live->leaves.size()};
}

std::expected<std::optional<std::uint64_t>, Code> prefix_for_root(const Table& table,
                                                                  std::string_view held) {
  // Unlike table_digest, this leaves out failing rows, so a table with damaged rows can still be
  // matched.
  auto live = collect_live_leaves(table, /*skip_failing_rows=*/true);
  if (!live) return std::unexpected(live.error());
  // Text that is not 64 hex digits equals no digest's hex form.
  const auto wanted = parse_address(wire::ascii_lower(wire::trim(held)));
  // Text that does not parse gives an empty result, not an error.
  if (!wanted) return std::optional<std::uint64_t>();
  const Digest schema = schema_hash(table.fields());
  MeroLevels levels;
  levels.append(live->leaves);
  // j runs from the leaf count down to 0: with 3 leaves it tries 3, 2, 1, 0, so the largest
  // matching count is returned.
  for (std::uint64_t j = live->leaves.size() + 1; j-- > 0;) {
    if (mero_digest_of_root(schema, j, levels.root(j)) == *wanted) {
      return std::optional<std::uint64_t>(j);
    }
  }
  return std::optional<std::uint64_t>();
}

std::string address_hex(const Digest& leaf) { return digest_hex(leaf); }

// Either case is accepted. Each pair of characters becomes one byte, high nibble first, so "a0"
// gives 0xA0.
std::optional<Digest> parse_address(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace qrm
