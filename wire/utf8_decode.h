// Inline UTF-8 decoding and encoding shared by the text helpers and the JSON parser and
// writer. Private to the wire module.
#pragma once

#include <cstdint>
#include <string>

namespace wire::utf8 {

struct Step {
  char32_t scalar;       // meaningful when valid
  std::uint32_t length;  // bytes consumed: the sequence, or its maximal invalid subpart (>= 1)
  bool valid;
};

// Decodes the sequence at p (p < end). Well-formed sequences follow the Unicode table of
// well-formed byte sequences; an ill-formed one consumes only its maximal subpart, so a byte
// that cannot continue the sequence (an ASCII quote, for instance) is never swallowed.
inline Step decode(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t length;
  char32_t scalar;
  unsigned lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    scalar = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    scalar = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    scalar = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::uint32_t i = 1; i < length; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) return {0, i, false};
    scalar = (scalar << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {scalar, length, true};
}

// Appends the UTF-8 form of a scalar value (no surrogates, at most U+10FFFF).
inline void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (c >> 6)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (c >> 12)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace wire::utf8
