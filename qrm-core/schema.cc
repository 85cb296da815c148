/*
 * Lays out, encodes and hashes table schemas. layout_fields turns field specs into Fields with
 * widths, null bits and aligned offsets, computes the record stride, and passes the result through
 * validate_schema. decode_entry and encode_entry move one Field to and from its fixed-size entry
 * bytes. schema_hash digests the declared properties of the fields in order, and schema_has_heap
 * reports whether any field is of a variable type.
 */
#include "qrm-core/schema.h"

#include <algorithm>
#include <numeric>

#include "qrm-core/byte_order.h"
#include "qrm-core/types.h"
#include "wire/text.h"

namespace qrm {
namespace {

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= layout::kMaxNameLen && wire::is_valid_utf8(name);
}

}  // namespace

std::expected<SchemaLayout, Code> layout_fields(std::span<const FieldSpec> specs) {
  // A schema needs at least one field and at most kMaxFieldCount.
  if (specs.empty() || specs.size() > layout::kMaxFieldCount) {
    return std::unexpected(Code::kTooManyFields);
  }
  SchemaLayout out;
  out.fields.reserve(specs.size());
  std::uint32_t nullable_count = 0;
  for (const FieldSpec& spec : specs) {
    // An empty or over-long name would be written and refused only at the next open.
    if (!valid_name(spec.name)) return std::unexpected(Code::kUtf8);
    const TypeInfo info = type_info(spec.type_tag);
    Field field;
    field.name = spec.name;
    field.type_tag = spec.type_tag;
    field.field_flags = spec.field_flags;
    field.declared_len = spec.declared_len;
    field.hint = spec.hint;
    // A spec without a scale takes its type's default.
    field.scale = spec.scale.value_or(info.default_scale);
    // Fixed and variable types use the type's width, which for a variable type is the size of the
    // reference held in the record. Fixed-length types use declared_len and are byte-aligned.
    switch (info.type_class) {
      case TypeClass::kFixed:
      case TypeClass::kVariable:
        field.width = info.width;
        field.align_log2 = info.align_log2;
        break;
      case TypeClass::kFixedLength:
        field.width = spec.declared_len;
        field.align_log2 = 0;
        break;
      default:
        return std::unexpected(Code::kUnknownType);
    }
    // Nullable fields get consecutive bits in schema order, and others get kNoNullBit. The bitmap
    // rounds up, so 9 nullable fields need 2 bytes.
    field.null_bit =
        field.nullable() ? static_cast<std::uint16_t>(nullable_count++) : layout::entry::kNoNullBit;
    out.fields.push_back(std::move(field));
  }
  out.null_bitmap_len = (nullable_count + 7) / 8;

  std::vector<std::size_t> order(out.fields.size());
  std::iota(order.begin(), order.end(), 0);
  // Largest alignment first; equal alignments keep schema order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (out.fields[a].align_log2 != out.fields[b].align_log2) {
      return out.fields[a].align_log2 > out.fields[b].align_log2;
    }
    return a < b;
  });
  // Fields are placed after the header and bitmap in the sorted order. Each offset is rounded up
  // to its alignment; for example, cursor 12 with align_log2 3 becomes 16. Each offset is checked
  // against kMaxStride before it is narrowed to 32 bits.
  std::uint64_t cursor = layout::kRecordHeaderSize + out.null_bitmap_len;
  std::uint32_t max_align = 0;
  for (std::size_t i : order) {
    Field& field = out.fields[i];
    cursor = layout::round_up(cursor, std::uint64_t{1} << field.align_log2);
    if (cursor > layout::kMaxStride) return std::unexpected(Code::kRecordLen);
    field.offset = static_cast<std::uint32_t>(cursor);
    cursor += field.width;
    max_align = std::max<std::uint32_t>(max_align, field.align_log2);
  }
  // The stride is rounded to the record alignment, which is at least kMinRecordAlignLog2, so every
  // record starts aligned.
  out.record_align_log2 = std::max(max_align, layout::kMinRecordAlignLog2);
  const std::uint64_t stride = layout::round_up(cursor, std::uint64_t{1} << out.record_align_log2);
  if (stride > layout::kMaxStride) return std::unexpected(Code::kRecordLen);
  out.stride = static_cast<std::uint32_t>(stride);

  // The computed layout is returned only if validate_schema accepts it.
  auto valid = validate_schema(out.fields, out.stride, out.record_align_log2, out.null_bitmap_len,
                               static_cast<std::uint32_t>(out.fields.size()));
  if (!valid) return std::unexpected(valid.error());
  return out;
}

std::expected<Field, Code> decode_entry(std::span<const std::uint8_t> entry) {
  namespace e = layout::entry;
  Field field;
  const std::size_t name_len = load_u8(entry, e::kNameLen);
  // The name must be 1 to kMaxNameLen bytes, every byte after it in the name area must be zero,
  // and it must be valid UTF-8. The remaining members are read without checks here.
  if (name_len == 0 || name_len > layout::kMaxNameLen) return std::unexpected(Code::kUtf8);
  const auto name_area = entry.subspan(e::kName, layout::kMaxNameLen);
  if (std::any_of(name_area.begin() + name_len, name_area.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(Code::kUtf8);
  }
  field.name.assign(reinterpret_cast<const char*>(name_area.data()), name_len);
  if (!wire::is_valid_utf8(field.name)) return std::unexpected(Code::kUtf8);
  field.type_tag = load_u8(entry, e::kTypeTag);
  field.reserved1 = load_u8(entry, e::kReserved1);
  field.field_flags = load_u16(entry, e::kFieldFlags);
  field.offset = load_u32(entry, e::kOffset);
  field.width = load_u32(entry, e::kWidth);
  field.declared_len = load_u32(entry, e::kDeclaredLen);
  field.hint = load_u16(entry, e::kHint);
  field.null_bit = load_u16(entry, e::kNullBit);
  field.scale = load_u8(entry, e::kScale);
  field.align_log2 = load_u8(entry, e::kAlignLog2);
  return field;
}

void encode_entry(const Field& field, std::span<std::uint8_t> out) {
  namespace e = layout::entry;
  // Zeroing the whole entry first leaves the unused name bytes zero, which decode_entry requires.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  store_u8(out, e::kTypeTag, field.type_tag);
  store_u8(out, e::kReserved1, field.reserved1);
  store_u16(out, e::kFieldFlags, field.field_flags);
  store_u32(out, e::kOffset, field.offset);
  store_u32(out, e::kWidth, field.width);
  store_u32(out, e::kDeclaredLen, field.declared_len);
  store_u16(out, e::kHint, field.hint);
  store_u16(out, e::kNullBit, field.null_bit);
  store_u8(out, e::kScale, field.scale);
  store_u8(out, e::kAlignLog2, field.align_log2);
  store_u8(out, e::kNameLen, static_cast<std::uint8_t>(field.name.size()));
  std::copy(field.name.begin(), field.name.end(), out.begin() + e::kName);
}

// Each field's name, type tag, reserved1, declared_len, hint, scale and nullability are hashed in
// schema order. The computed offset, width, null bit and alignment are not included.
Digest schema_hash(std::span<const Field> fields) {
  std::vector<std::uint8_t> message;
  append_u64(message, fields.size());
  for (const Field& field : fields) {
    append_u64(message, field.name.size());
    message.insert(message.end(), field.name.begin(), field.name.end());
    message.push_back(field.type_tag);
    message.push_back(field.reserved1);
    std::uint8_t tail[8];
    store_u32(tail, 0, field.declared_len);
    store_u16(tail, 4, field.hint);
    store_u8(tail, 6, field.scale);
    store_u8(tail, 7, field.nullable() ? 1 : 0);
    message.insert(message.end(), tail, tail + 8);
  }
  return sha256(message);
}

bool schema_has_heap(std::span<const Field> fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const Field& f) { return is_variable_type(f.type_tag); });
}

}  // namespace qrm
