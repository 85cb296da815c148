// Schema validation, in the fixed order whose first failure decides the refusal.
#include <algorithm>
#include <numeric>

#include "qrm-core/schema.h"
#include "qrm-core/types.h"
#include "wire/text.h"

namespace qrm {
namespace {

// Rules 5a-5f for one field.
std::expected<void, Code> validate_field(const Field& f, std::uint32_t stride,
                                         std::uint32_t null_bitmap_len) {
  // The tag's class decides which width and alignment checks apply, and a reserved tag is refused
  // before any of them.
  const TypeInfo info = type_info(f.type_tag);
  switch (info.type_class) {
    case TypeClass::kReserved:
      return std::unexpected(Code::kUnknownType);
    case TypeClass::kFixed:
    case TypeClass::kVariable:
      // Fixed and variable types must carry exactly the width and alignment that type_info gives
      // for the tag.
      if (f.width != info.width || f.align_log2 != info.align_log2) {
        return std::unexpected(Code::kTypeMismatch);
      }
      break;
    case TypeClass::kFixedLength:
      // A fixed-length cell is byte-aligned and exactly as wide as its declared length.
      if (f.width != f.declared_len || f.align_log2 != 0) {
        return std::unexpected(Code::kTypeMismatch);
      }
      break;
    // An unknown tag passes unless the field is marked must-understand; unknown and extension
    // fields keep whatever width and alignment they carry.
    case TypeClass::kUnknown:
      if (f.must_understand()) return std::unexpected(Code::kUnknownType);
      break;
    case TypeClass::kExtension:
      break;
  }
  // Alignment is bounded here, before the offset check at 128 shifts by it.
  if (f.align_log2 > layout::kMaxAlignLog2) return std::unexpected(Code::kAlign);
  // Cells start after the record header and the null bitmap; the sums are 64-bit, so offset plus
  // width cannot wrap.
  const std::uint64_t cells_from = layout::kRecordHeaderSize + std::uint64_t{null_bitmap_len};
  if (f.width == 0 || f.offset < cells_from ||
      std::uint64_t{f.offset} + f.width > std::uint64_t{stride}) {
    return std::unexpected(Code::kFieldRange);
  }
  if (f.offset % (std::uint32_t{1} << f.align_log2) != 0) return std::unexpected(Code::kAlign);
  if (f.nullable()) {
    // A nullable field needs a bit inside the bitmap: with null_bitmap_len 2, bits 0 to 15 are
    // valid and 16 is refused.
    if (f.null_bit == layout::entry::kNoNullBit ||
        std::uint64_t{f.null_bit} >= 8 * std::uint64_t{null_bitmap_len}) {
      return std::unexpected(Code::kNullBit);
    }
  } else if (f.null_bit != layout::entry::kNoNullBit) {
    return std::unexpected(Code::kNullBit);
  }
  return {};
}

}  // namespace

std::expected<void, Code> validate_schema(std::span<const Field> fields, std::uint32_t stride,
                                          std::uint32_t record_align_log2,
                                          std::uint32_t null_bitmap_len,
                                          std::uint32_t field_count) {
  // Record-level rules run before any field rule, and all of them refuse with kRecordLen.
  if (stride < layout::kMinStride || stride > layout::kMaxStride) {
    return std::unexpected(Code::kRecordLen);
  }
  if (record_align_log2 > layout::kMaxAlignLog2) return std::unexpected(Code::kRecordLen);
  if (stride % (std::uint32_t{1} << record_align_log2) != 0 ||
      std::uint64_t{stride} < layout::kRecordHeaderSize + std::uint64_t{null_bitmap_len}) {
    return std::unexpected(Code::kRecordLen);
  }
  if (field_count < 1 || field_count > layout::kMaxFieldCount || fields.size() != field_count) {
    return std::unexpected(Code::kTooManyFields);
  }
  std::uint64_t nullable_count = 0;
  for (const Field& f : fields) {
    if (auto ok = validate_field(f, stride, null_bitmap_len); !ok) return ok;
    if (f.nullable()) ++nullable_count;
  }
  // The bitmap must be exactly as long as the nullable fields need: 9 nullable fields give (9 + 7)
  // / 8 = 2 bytes.
  if (null_bitmap_len != (nullable_count + 7) / 8) return std::unexpected(Code::kNullBit);

  // Sorting indices by offset means only neighbours need comparing; every width is already
  // non-zero, so two fields at the same offset also count as overlapping.
  std::vector<std::size_t> by_offset(fields.size());
  std::iota(by_offset.begin(), by_offset.end(), 0);
  std::sort(by_offset.begin(), by_offset.end(),
            [&](std::size_t a, std::size_t b) { return fields[a].offset < fields[b].offset; });
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    const Field& prev = fields[by_offset[i - 1]];
    if (fields[by_offset[i]].offset < std::uint64_t{prev.offset} + prev.width) {
      return std::unexpected(Code::kFieldOverlap);
    }
  }

  // Names are compared after wire::to_lower, so two names that differ only in case are duplicates,
  // which are refused with kUtf8.
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  for (const Field& f : fields) folded.push_back(wire::to_lower(f.name));
  std::sort(folded.begin(), folded.end());
  if (std::adjacent_find(folded.begin(), folded.end()) != folded.end()) {
    return std::unexpected(Code::kUtf8);
  }
  return {};
}

}  // namespace qrm
