// Block scans over the inside of a JSON string, shared by the parser and the writer. Both look
// for the first byte that ends a run of bytes they can copy whole; the scans test sixteen bytes
// at a time, then eight, then one. Private to the wire module.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace wire::json_scan {

static_assert(std::endian::native == std::endian::little, "block scans assume little-endian");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of the result is set exactly where the block has a zero byte.
constexpr std::uint64_t zero_bytes(std::uint64_t block) {
  return ~(((block & kLow7) + kLow7) | block) & kHighBits;
}

// Likewise for bytes below 0x20: (b & 0x7F) + 0x60 reaches 0x80 exactly when b & 0x7F >= 0x20.
constexpr std::uint64_t control_bytes(std::uint64_t block) {
  return ~(((block & kLow7) + kOnes * 0x60) | block) & kHighBits;
}

// One bit per byte of the sixteen at p, set where the byte is a quote, a backslash or not
// ASCII; the parser stops there (non-ASCII bytes must be validated).
inline unsigned string_stops16(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, block)));
}

inline std::uint64_t string_stops8(std::uint64_t block) {
  return zero_bytes(block ^ (kOnes * '"')) | zero_bytes(block ^ (kOnes * '\\')) |
         (block & kHighBits);
}

inline bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c >= 0x80; }

// Likewise for the bytes the writer escapes: the quote, the backslash and bytes below 0x20.
inline unsigned escapes16(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, control)));
}

inline std::uint64_t escapes8(std::uint64_t block) {
  return control_bytes(block) | zero_bytes(block ^ (kOnes * '"')) |
         zero_bytes(block ^ (kOnes * '\\'));
}

inline bool is_escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <unsigned (*kStops16)(const char*), std::uint64_t (*kStops8)(std::uint64_t),
          bool (*kIsStop)(unsigned char)>
inline const char* find_stop(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (const unsigned stops = kStops16(p); stops != 0) return p + std::countr_zero(stops);
  }
  if (end - p >= 8) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    if (const std::uint64_t stops = kStops8(block); stops != 0) {
      return p + std::countr_zero(stops) / 8;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    if (kIsStop(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

// The first byte at or after p that ends a plain run inside a string for the parser: a quote,
// a backslash or a non-ASCII byte; end if there is none.
inline const char* find_string_stop(const char* p, const char* end) {
  return find_stop<string_stops16, string_stops8, is_string_stop>(p, end);
}

// The first byte at or after p that the writer escapes; end if there is none.
inline const char* find_escape(const char* p, const char* end) {
  return find_stop<escapes16, escapes8, is_escaped>(p, end);
}

}  // namespace wire::json_scan
