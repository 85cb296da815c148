// The mero tree: a Merkle tree (RFC 6962 shape) over the content hashes of a table's LIVE
// rows in row order, folded with the schema hash and the live count into the mero digest.
//
//   leaf    = SHA-256(0x00, field_count as u64, per field: name length as u64, name,
//                     present byte, value length as u64, value bytes)
//   node    = SHA-256(0x01, left, right)
//   root    = 32 zero bytes for no leaves, the leaf for one, else pairs level by level with an
//             odd last node carried up unchanged
//   digest  = SHA-256("MERO", 0x01, 32 as u64, schema hash, 8 as u64, live count as u64, root)
//
// All integers little-endian. A leaf is also a row's content address (shown as 64 lowercase
// hex characters), independent of its row number. Functions taking a Table only read it and
// may run on several threads at once; those taking a Tallow need exclusive use of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hashing/sha256.h"
#include "qrm-core/codes.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"

namespace qrm {

class Tallow;

// The leaf a row appended with these values will have. Fields are taken up to the smaller of
// the value count and the field count; the count hashed is always the field count.
Digest leaf_of_values(std::span<const Field> fields, std::span<const Value> values);
// The leaf of a stored row, from its cells; a cell code when a cell cannot be read.
[[nodiscard]] std::expected<Digest, Code> leaf_of_row(const Table& table, std::uint64_t row);

Digest mero_root(std::span<const Digest> leaves);
// The digest over a root already computed for `live_count` leaves.
Digest mero_digest_of_root(const Digest& schema_hash, std::uint64_t live_count, const Digest& root);
Digest mero_digest(const Digest& schema_hash, std::span<const Digest> leaves);

struct TableDigest {
  Digest digest{};
  std::uint64_t live_count = 0;
};
// The digest of an open table: every committed row is checked, and the first row or cell
// error ends the computation with that code.
[[nodiscard]] std::expected<TableDigest, Code> table_digest(const Table& table);

// How many of the table's live rows the holder of `held` (a digest as text: surrounding white
// space and ASCII case are ignored) already has: the largest j whose prefix digest matches, or
// nullopt when no prefix matches. Rows failing their check are skipped; a cell error ends
// the operation with its code.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Code> prefix_for_root(
    const Table& table, std::string_view held);

// The portable tombstone: tombstones the one committed LIVE row whose leaf equals address and
// returns its row number. kNoSuchAddress when none does (rows appended since the last commit
// are not candidates), kAmbiguousAddress when two or more do (nothing is tombstoned), kIo when
// the state word cannot be written.
[[nodiscard]] std::expected<std::uint64_t, Code> delete_by_address(Tallow& writer,
                                                                   const Digest& address);

// 64 lowercase hex characters, and back (nullopt unless exactly 64 hex digits, either case).
std::string address_hex(const Digest& leaf);
std::optional<Digest> parse_address(std::string_view hex);

}  // namespace qrm
