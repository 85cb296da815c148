// Records: state words, the seeded row CRC, and decoding one cell of a record.
//
// These work on bytes only (a record and the image its heap lives in) so that the reader and
// the writer judge rows with the same code. Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "qrm-core/blocks.h"
#include "qrm-core/codes.h"
#include "qrm-core/schema.h"
#include "qrm-core/value.h"

namespace qrm {

enum class RowState : std::uint8_t { kLive, kTombstoned };

// The part of the row CRC seed that is fixed per file: low 32 bits of identity_tag XOR the
// first 4 bytes of file_id read little-endian.
std::uint32_t row_seed_base(std::uint64_t identity_tag,
                            const std::array<std::uint8_t, 16>& file_id);
inline std::uint32_t row_seed(std::uint32_t base, std::uint64_t row) {
  return base ^ static_cast<std::uint32_t>(row);
}
// The seeded CRC-32C of record bytes 8 .. stride - 1.
std::uint32_t row_crc(std::span<const std::uint8_t> record, std::uint32_t seed);

// LIVE and TOMBSTONED are states; EMPTY and WRITING are kRowTorn; anything else kRowCorrupt.
[[nodiscard]] std::expected<RowState, Code> judge_state_word(std::uint16_t word);
// The state of a stored record; with verify_crc, a CRC mismatch is kDataCksum.
[[nodiscard]] std::expected<RowState, Code> check_record(std::span<const std::uint8_t> record,
                                                         std::uint32_t seed, bool verify_crc);

// The law of the field's type on the bytes of one of its fixed cells (BOOL 0 or 1, TIME64 below
// its bound, FIXED_TEXT only NULs after its first NUL): kValueRange when broken. The writer
// does not apply it; a caller that builds cells from outside input checks them with it.
[[nodiscard]] std::expected<void, Code> check_law(const Field& field,
                                                  std::span<const std::uint8_t> cell);

// One cell of a committed record. Fixed cells are checked against their type's law
// (kValueRange); variable cells are bounds-checked against the committed heap and the image
// (kBlobRange). The returned bytes point into `record` or `image`.
[[nodiscard]] std::expected<Cell, Code> decode_cell(const Field& field,
                                                    std::span<const std::uint8_t> record,
                                                    std::span<const std::uint8_t> image,
                                                    const CommitBlock& commit);

}  // namespace qrm
