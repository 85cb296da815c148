// A table's schema: field specifications (what a creator asks for), field descriptors (what
// the 64-byte entries hold), the layout of fields in a record, validation of a schema as a
// whole, and the schema hash.
//
// Every function here is pure and callable from any thread. Failures are the store's codes:
// layout_fields refuses an unknown type with kUnknownType, a bad name with kUtf8, and
// otherwise returns whatever validate_schema finds; decode_entry refuses only names (kUtf8);
// validate_schema returns the first failing rule, in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hashing/sha256.h"
#include "qrm-core/codes.h"
#include "qrm-core/layout.h"

namespace qrm {

// What a creator asks for, one per field in schema order.
struct FieldSpec {
  std::string name;  // 1 to 40 bytes of UTF-8
  std::uint8_t type_tag = 0;
  std::uint32_t declared_len = 0;     // width of FIXED_TEXT / FIXED_BYTES; 0 for other types
  std::optional<std::uint8_t> scale;  // the tag's default when absent (4 for 49, 6 for 66)
  std::uint16_t hint = 0;
  std::uint16_t field_flags = 0;  // layout::entry::kFlagNullable, kFlagMustUnderstand

  bool nullable() const { return (field_flags & layout::entry::kFlagNullable) != 0; }
};

// One schema entry, decoded.
struct Field {
  std::string name;
  std::uint8_t type_tag = 0;
  std::uint8_t reserved1 = 0;  // entry byte 1: written 0, hashed as stored
  std::uint16_t field_flags = 0;
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  std::uint32_t declared_len = 0;
  std::uint16_t hint = 0;
  std::uint16_t null_bit = layout::entry::kNoNullBit;
  std::uint8_t scale = 0;
  std::uint8_t align_log2 = 0;

  bool nullable() const { return (field_flags & layout::entry::kFlagNullable) != 0; }
  bool must_understand() const { return (field_flags & layout::entry::kFlagMustUnderstand) != 0; }
};

struct SchemaLayout {
  std::vector<Field> fields;  // schema order
  std::uint32_t stride = 0;
  std::uint32_t record_align_log2 = 0;
  std::uint32_t null_bitmap_len = 0;
};

// Places the fields in a record (null bits in schema order; cells by alignment, largest
// first, stable) and validates the result.
[[nodiscard]] std::expected<SchemaLayout, Code> layout_fields(std::span<const FieldSpec> specs);

// Decodes one 64-byte entry. kUtf8: name_len 0 or above 40, non-zero bytes after the name,
// or a name that is not UTF-8.
[[nodiscard]] std::expected<Field, Code> decode_entry(std::span<const std::uint8_t> entry);
// Writes the 64 bytes of an entry (out.size() == 64).
void encode_entry(const Field& field, std::span<std::uint8_t> out);

[[nodiscard]] std::expected<void, Code> validate_schema(std::span<const Field> fields,
                                                        std::uint32_t stride,
                                                        std::uint32_t record_align_log2,
                                                        std::uint32_t null_bitmap_len,
                                                        std::uint32_t field_count);

// SHA-256 over the field count and, per field, name, tag, reserved byte, declared_len, hint,
// scale and nullable flag. Offsets, widths, alignments and null bits are not hashed.
Digest schema_hash(std::span<const Field> fields);

// True when a field of the schema is TEXT or BYTES (the table has a heap).
bool schema_has_heap(std::span<const Field> fields);

}  // namespace qrm
