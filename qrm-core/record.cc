/*
 * Judges stored rows from bytes alone: the seeded row CRC, the 16-bit state word, and the decoding
 * of one cell of a record, given the image and the commit block. check_record judges the state
 * word first and checks the CRC only when asked. decode_cell consults the null bitmap, then either
 * resolves a variable-length reference to inline bytes or to heap bytes within the committed heap
 * and the image, or checks a fixed cell against its type's law.
 */
#include "qrm-core/record.h"

#include <algorithm>

#include "hashing/crc32c.h"
#include "qrm-core/byte_order.h"
#include "qrm-core/types.h"

namespace qrm {

std::uint32_t row_seed_base(std::uint64_t identity_tag,
                            const std::array<std::uint8_t, 16>& file_id) {
  // Together with row_seed, which XORs in the row number, this makes the CRC depend on the file's
  // identity and the row's position as well as on the record bytes.
  return static_cast<std::uint32_t>(identity_tag) ^ load_u32(file_id, 0);
}

std::uint32_t row_crc(std::span<const std::uint8_t> record, std::uint32_t seed) {
  // Only bytes from kCrcFrom to the end of the record are covered, so anything before that offset
  // can change without affecting the CRC.
  return crc32c(record.subspan(layout::record::kCrcFrom), seed);
}

std::expected<RowState, Code> judge_state_word(std::uint16_t word) {
  switch (word) {
    case layout::kStateLive:
      return RowState::kLive;
    case layout::kStateTombstoned:
      return RowState::kTombstoned;
    case layout::kStateEmpty:
    case layout::kStateWriting:
      return std::unexpected(Code::kRowTorn);
    default:
      return std::unexpected(Code::kRowCorrupt);
  }
}

std::expected<RowState, Code> check_record(std::span<const std::uint8_t> record, std::uint32_t seed,
                                           bool verify_crc) {
  auto state = judge_state_word(load_u16(record, layout::record::kStateWord));
  // A bad state word is returned before any CRC work, so an EMPTY or WRITING row reports kRowTorn
  // rather than kDataCksum.
  if (!state || !verify_crc) return state;
  if (load_u32(record, layout::record::kRowCrc) != row_crc(record, seed)) {
    return std::unexpected(Code::kDataCksum);
  }
  return state;
}

namespace {

// Bit null_bit % 8 of bitmap byte null_bit / 8 is tested. For example, null_bit 10 is bit 2 of
// byte 1. A set bit means a value is present.
bool null_bit_set(const Field& field, std::span<const std::uint8_t> record) {
  const std::uint8_t byte = record[layout::record::kNullBitmap + field.null_bit / 8];
  return ((byte >> (field.null_bit % 8)) & 1) != 0;
}

std::expected<Cell, Code> decode_reference(std::span<const std::uint8_t> ref,
                                           std::span<const std::uint8_t> image,
                                           const CommitBlock& commit) {
  namespace r = layout::reference;
  const std::uint32_t word = load_u32(ref, r::kLengthWord);
  const std::uint32_t length = word & r::kLengthMask;
  // The low bits under kLengthMask give the length. A set reserved bit is refused, and an inline
  // value may not exceed kMaxInlineLen.
  if ((word & r::kReservedBit) != 0) return std::unexpected(Code::kBlobRange);
  if ((word & r::kOutOfLine) == 0) {
    if (length > layout::kMaxInlineLen) return std::unexpected(Code::kBlobRange);
    return Cell{Cell::Kind::kVariable, ref.subspan(r::kInline, length)};
  }
  const std::uint64_t offset = load_u64(ref, r::kPayloadOffset);
  // The test is written as a subtraction so that offset + length cannot wrap around.
  if (offset > commit.heap_len || commit.heap_len - offset < length) {
    return std::unexpected(Code::kBlobRange);
  }
  // The committed extent covers the heap when heap_offset is set; a table that claims values
  // out of line without a heap still must not read past its image.
  std::uint64_t start;
  // __builtin_add_overflow catches a heap_offset + offset sum that wraps past 64 bits before the
  // sum is compared with the image size.
  if (__builtin_add_overflow(commit.heap_offset, offset, &start) || start > image.size() ||
      image.size() - start < length) {
    return std::unexpected(Code::kBlobRange);
  }
  return Cell{Cell::Kind::kVariable, image.subspan(start, length)};
}

}  // namespace

// Any law outside these cases falls through to success.
std::expected<void, Code> check_law(const Field& field, std::span<const std::uint8_t> cell) {
  switch (type_info(field.type_tag).law) {
    case Law::kNone:
      return {};
    case Law::kBool:
      if (cell[0] > 1) return std::unexpected(Code::kValueRange);
      return {};
    case Law::kTime64:
      if (load_u64(cell, 0) >= time64_bound(field.scale)) {
        return std::unexpected(Code::kValueRange);
      }
      return {};
    case Law::kFixedText: {
      // After the first NUL only zeros may follow. For example, "ab\0\0" passes but "ab\0c" is
      // kValueRange; a cell without a NUL passes.
      auto nul = std::find(cell.begin(), cell.end(), std::uint8_t{0});
      if (std::any_of(nul, cell.end(), [](std::uint8_t b) { return b != 0; })) {
        return std::unexpected(Code::kValueRange);
      }
      return {};
    }
  }
  return {};
}

std::expected<Cell, Code> decode_cell(const Field& field, std::span<const std::uint8_t> record,
                                      std::span<const std::uint8_t> image,
                                      const CommitBlock& commit) {
  // A nullable field whose bit is clear is null without its cell being read. A non-nullable field
  // never consults the bitmap.
  if (field.nullable() && !null_bit_set(field, record)) return Cell{};
  const auto cell = record.subspan(field.offset, field.width);
  if (is_variable_type(field.type_tag)) return decode_reference(cell, image, commit);
  if (auto law = check_law(field, cell); !law) return std::unexpected(law.error());
  return Cell{Cell::Kind::kFixed, cell};
}

}  // namespace qrm
