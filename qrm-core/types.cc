/*
 * Fills a 256-entry registry at compile time by running compute_type_info over every tag value, so
 * type_info is a single index. A short list of named tags serves lookups from tag to name and
 * back, and time64_bound derives a TIME64 cell's range from its scale.
 */
#include "qrm-core/types.h"

#include <array>

namespace qrm {
namespace {

// Builds a kFixed entry whose alignment is the width rounded up to a power of two, kept as its
// log2; reading, law and default scale default to none.
constexpr TypeInfo fixed(std::uint32_t width, IntegerReading integer = IntegerReading::kNotInteger,
                         Law law = Law::kNone, std::uint8_t default_scale = 0) {
  // Smallest log2 with 2^log2 >= width: width 1 gives 0, 4 gives 2, 16 gives 4.
  std::uint8_t log2 = 0;
  while ((1u << log2) < width) ++log2;
  return TypeInfo{TypeClass::kFixed, width, log2, default_scale, law, integer};
}

constexpr IntegerReading kU = IntegerReading::kUnsigned;
constexpr IntegerReading kS = IntegerReading::kSigned;

// Tags the switch does not match fall to the range checks below; reserved, extension and unknown
// entries keep width and alignment at zero.
constexpr TypeInfo compute_type_info(std::uint8_t type_tag) {
  switch (type_tag) {
    case tag::kBool:
      return fixed(1, IntegerReading::kNotInteger, Law::kBool);
    case tag::kU8:
      return fixed(1, kU);
    case tag::kU16:
      return fixed(2, kU);
    case tag::kU32:
      return fixed(4, kU);
    case tag::kU64:
      return fixed(8, kU);
    case tag::kU128:
      return fixed(16);
    case tag::kI8:
      return fixed(1, kS);
    case tag::kI16:
      return fixed(2, kS);
    case tag::kI32:
      return fixed(4, kS);
    case tag::kI64:
      return fixed(8, kS);
    case tag::kI128:
      return fixed(16);
    case 32:
      return fixed(2);
    case 33:
      return fixed(2);
    case 34:
      return fixed(4);
    case 35:
      return fixed(8);
    case 48:
      return fixed(4);
    case 49:
      return fixed(8, IntegerReading::kNotInteger, Law::kNone, 4);
    case 50:
      return fixed(16);
    case 64:
      return fixed(4, kS);
    case tag::kTime64:
      return fixed(8, kU, Law::kTime64);
    case tag::kTimestamp64:
      return fixed(8, kS, Law::kNone, 6);
    case 68:
      return fixed(8, kU);
    case tag::kFixedText:
      // Width stays zero because the field's declared length supplies it; align_log2 0 means
      // alignment 1.
      return TypeInfo{TypeClass::kFixedLength,    0, 0, 0, Law::kFixedText,
                      IntegerReading::kNotInteger};
    case tag::kFixedBytes:
      return TypeInfo{TypeClass::kFixedLength, 0, 0, 0, Law::kNone, IntegerReading::kNotInteger};
    case 96:
      return fixed(16);
    case 97:
      return fixed(1, kU);
    case 98:
      return fixed(2, kU);
    case 99:
      return fixed(4, kU);
    case tag::kText:
    case tag::kBytes:
      // Both variable tags take a 16-byte cell aligned to 16 (log2 4).
      return TypeInfo{TypeClass::kVariable, 16, 4, 0, Law::kNone, IntegerReading::kNotInteger};
    default:
      break;
  }
  if (type_tag >= tag::kFirstReserved && type_tag <= tag::kLastReserved) {
    return TypeInfo{TypeClass::kReserved};
  }
  if (type_tag >= tag::kFirstExtension) return TypeInfo{TypeClass::kExtension};
  return TypeInfo{TypeClass::kUnknown};
}

struct NamedTag {
  std::uint8_t type_tag;
  std::string_view name;
};

constexpr NamedTag kNamedTags[] = {
    {tag::kBool, "BOOL"},
    {tag::kU8, "U8"},
    {tag::kU16, "U16"},
    {tag::kU32, "U32"},
    {tag::kU64, "U64"},
    {tag::kU128, "U128"},
    {tag::kI8, "I8"},
    {tag::kI16, "I16"},
    {tag::kI32, "I32"},
    {tag::kI64, "I64"},
    {tag::kI128, "I128"},
    {tag::kTime64, "TIME64"},
    {tag::kTimestamp64, "TIMESTAMP64"},
    {tag::kFixedText, "FIXED_TEXT"},
    {tag::kFixedBytes, "FIXED_BYTES"},
    {tag::kText, "TEXT"},
    {tag::kBytes, "BYTES"},
};

constexpr std::array<TypeInfo, 256> build_registry() {
  std::array<TypeInfo, 256> out{};
  // Every one of the 256 tags gets an entry, so kTypeRegistry can be indexed by any uint8_t.
  for (unsigned t = 0; t < 256; ++t) out[t] = compute_type_info(static_cast<std::uint8_t>(t));
  return out;
}

}  // namespace

// Every read of a cell consults the registry, so it is a table indexed by tag.
constinit const std::array<TypeInfo, 256> kTypeRegistry = build_registry();

// A linear scan over the named tags; a tag absent from the list gives an empty view.
std::string_view type_name(std::uint8_t type_tag) {
  for (const NamedTag& named : kNamedTags) {
    if (named.type_tag == type_tag) return named.name;
  }
  return {};
}

std::optional<std::uint8_t> type_tag_named(std::string_view name) {
  for (const NamedTag& named : kNamedTags) {
    if (named.name == name) return named.type_tag;
  }
  return std::nullopt;
}

std::uint64_t time64_bound(std::uint8_t scale) {
  // A scale with its top bit set is read as 0, so its bound is one day, 86,400.
  const unsigned s = (scale & 0x80) != 0 ? 0 : scale;
  if (s >= 20) return 0;  // 10^s does not fit in 64 bits: nothing is in range
  std::uint64_t power = 1;
  for (unsigned i = 0; i < s; ++i) power *= 10;
  constexpr std::uint64_t kDay = 86400;
  // Saturates rather than wraps: scale 3 gives 86,400,000 and scale 14 gives 8.64e18, which fits,
  // while scale 15 would pass 64 bits and gives UINT64_MAX.
  if (power > UINT64_MAX / kDay) return UINT64_MAX;
  return kDay * power;
}

}  // namespace qrm
