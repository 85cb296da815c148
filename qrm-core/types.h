// The type registry: for each type tag its width and alignment, how it is read, and the law a
// reader enforces on its cells.
//
// Width and alignment are fixed by the tag, except FIXED_TEXT and FIXED_BYTES (width =
// declared_len, alignment 1) and the extension tags 240-255 (as stored). Tags 130-143 are
// reserved and always refused; any other tag outside the table is unknown, carried as opaque
// bytes unless its entry demands understanding. Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qrm {

namespace tag {
inline constexpr std::uint8_t kBool = 1;
inline constexpr std::uint8_t kU8 = 2;
inline constexpr std::uint8_t kU16 = 3;
inline constexpr std::uint8_t kU32 = 4;
inline constexpr std::uint8_t kU64 = 5;
inline constexpr std::uint8_t kU128 = 6;
inline constexpr std::uint8_t kI8 = 17;
inline constexpr std::uint8_t kI16 = 18;
inline constexpr std::uint8_t kI32 = 19;
inline constexpr std::uint8_t kI64 = 20;
inline constexpr std::uint8_t kI128 = 21;
inline constexpr std::uint8_t kTime64 = 65;
inline constexpr std::uint8_t kTimestamp64 = 66;
inline constexpr std::uint8_t kFixedText = 80;
inline constexpr std::uint8_t kFixedBytes = 81;
inline constexpr std::uint8_t kText = 128;
inline constexpr std::uint8_t kBytes = 129;
inline constexpr std::uint8_t kFirstReserved = 130;
inline constexpr std::uint8_t kLastReserved = 143;
inline constexpr std::uint8_t kFirstExtension = 240;
}  // namespace tag

enum class TypeClass : std::uint8_t {
  kFixed,        // width and alignment fixed by the tag
  kFixedLength,  // FIXED_TEXT, FIXED_BYTES: width = declared_len, alignment 1
  kVariable,     // TEXT, BYTES: a 16-byte reference into the heap
  kReserved,     // 130-143: always refused
  kExtension,    // 240-255: opaque, width and alignment as stored
  kUnknown,      // anything else: opaque unless must-understand
};

// What a reader checks on a fixed cell.
enum class Law : std::uint8_t { kNone, kBool, kTime64, kFixedText };

// How the application reads the bytes of an integer cell.
enum class IntegerReading : std::uint8_t { kNotInteger, kUnsigned, kSigned };

struct TypeInfo {
  TypeClass type_class = TypeClass::kUnknown;
  std::uint32_t width = 0;      // kFixed and kVariable only
  std::uint8_t align_log2 = 0;  // kFixed, kFixedLength and kVariable only
  std::uint8_t default_scale = 0;
  Law law = Law::kNone;
  IntegerReading integer = IntegerReading::kNotInteger;
};

extern const std::array<TypeInfo, 256> kTypeRegistry;
inline const TypeInfo& type_info(std::uint8_t type_tag) { return kTypeRegistry[type_tag]; }

inline bool is_variable_type(std::uint8_t type_tag) {
  return type_tag == tag::kText || type_tag == tag::kBytes;
}
// Tags read as integers by row_json and accepted as JSON numbers: 2-5, 17-20, 64-66, 68, 97-99.
inline bool is_integer_type(std::uint8_t type_tag) {
  return type_info(type_tag).integer != IntegerReading::kNotInteger;
}

// The registry's name of a tag ("BOOL", "U64", "TIMESTAMP64", "FIXED_TEXT", "TEXT", ...), and
// the tag of a name (exact, upper case). Tags the registry knows without naming them (32-35,
// 48-50, 64, 68, 96-99), reserved, extension and unknown tags have no name: empty / nullopt.
std::string_view type_name(std::uint8_t type_tag);
std::optional<std::uint8_t> type_tag_named(std::string_view name);

// The exclusive upper bound of a TIME64 cell of the given scale: 86,400 * 10^scale, saturated
// at 2^64 - 1. A scale of 0 or with its top bit set counts as 0; a scale of 20 or more gives
// 0 (every value out of range).
std::uint64_t time64_bound(std::uint8_t scale);

}  // namespace qrm
