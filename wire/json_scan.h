// Block scans over the inside of a JSON string, shared by the parser and the writer. Both look
// for the first byte that ends a run of bytes they can copy whole, testing sixteen bytes at a
// time, then eight, then one. Private to the wire module.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstddef>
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

// Likewise for bytes below 0x20: (b & 0x7F) + 0x60 reaches 0x80 exactly when b & 0x7F >= 0x20.
constexpr std::uint64_t control_bytes(std::uint64_t block) {
  return ~(((block & kLow7) + kOnes * 0x60) | block) & kHighBits;
}

// Likewise for the bytes the writer escapes: the quote, the backslash and bytes below 0x20.
inline unsigned escapes16(__m128i block) {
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

// How far copy_unescaped may write beyond the bytes it copies.
inline constexpr std::size_t kCopyOverrun = 16;

// Copies the bytes from p up to the first one the writer escapes, or to end, to out and moves
// both past them; out needs room for end - p + kCopyOverrun bytes. Whole blocks are stored
// before they are tested. The last bytes, fewer than sixteen, are read as two blocks of eight
// (or four) that overlap, so no read strays past end, and only the source is read: reading
// back what was just stored would stall on the store.
inline void copy_unescaped(const char*& p, const char* end, char*& out) {
  for (; end - p >= 16; p += 16, out += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    if (const unsigned stops = escapes16(block); stops != 0) {
      const int n = std::countr_zero(stops);
      p += n;
      out += n;
      return;
    }
  }
  const std::size_t n = static_cast<std::size_t>(end - p);
  std::size_t at = n;  // the first byte to escape, n when there is none
  // Two reads of width bytes, at p and ending at end, cover the n bytes.
  const auto cover = [&]<typename Word>(Word) {
    constexpr std::size_t kWidth = sizeof(Word);
    constexpr std::uint64_t kLanes = kHighBits >> (64 - 8 * kWidth);
    Word head, tail;
    std::memcpy(&head, p, kWidth);
    std::memcpy(&tail, end - kWidth, kWidth);
    std::memcpy(out, &head, kWidth);
    std::memcpy(out + n - kWidth, &tail, kWidth);
    if (const std::uint64_t stops = escapes8(head) & kLanes; stops != 0) {
      at = static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    } else if (const std::uint64_t later = escapes8(tail) & kLanes; later != 0) {
      at = n - kWidth + static_cast<std::size_t>(std::countr_zero(later)) / 8;
    }
  };
  if (n >= 8) {
    cover(std::uint64_t{});
  } else if (n >= 4) {
    cover(std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = p[i];
      if (is_escaped(static_cast<unsigned char>(p[i]))) {
        at = i;
        break;
      }
    }
  }
  p += at;
  out += at;
}

// The first byte at or after p that ends a plain run inside a string for the parser: a quote,
// a backslash or a non-ASCII byte; end if there is none.
inline const char* find_string_stop(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (const unsigned stops = string_stops16(p); stops != 0) return p + std::countr_zero(stops);
  }
  if (end - p >= 8) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    if (const std::uint64_t stops = string_stops8(block); stops != 0) {
      return p + std::countr_zero(stops) / 8;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    if (is_string_stop(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

}  // namespace wire::json_scan
