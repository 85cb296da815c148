#include "wire/json_number.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace wire {
namespace {

constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << 53;
constexpr int kMaxSignificant = 19;  // digits that always fit a uint64_t
// Exponents are clamped here: far beyond the double range, small enough not to overflow.
constexpr std::int64_t kExponentClamp = 100000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ScannedNumber> scan_json_number(std::string_view text) {
  if (std::optional<ScannedNumber> plain = scan_plain_json_number(text)) return plain;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* from = p;  // what std::from_chars sees: it refuses a leading '+'
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    if (!negative) from = p + 1;
    ++p;
  }
  // value = mantissa * 10^scale, with the first kMaxSignificant significant digits kept.
  std::uint64_t mantissa = 0;
  int significant = 0;
  bool truncated = false;
  std::int64_t scale = 0;
  std::size_t digits = 0;
  for (; p < end && is_digit(*p); ++p, ++digits) {
    const int d = *p - '0';
    if (significant < kMaxSignificant) {
      mantissa = mantissa * 10 + d;
      if (mantissa != 0) ++significant;
    } else {
      ++scale;
      truncated |= d != 0;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p, ++digits) {
      const int d = *p - '0';
      if (significant < kMaxSignificant) {
        mantissa = mantissa * 10 + d;
        if (mantissa != 0) ++significant;
        --scale;
      } else {
        truncated |= d != 0;
      }
    }
  }
  if (digits == 0) return std::nullopt;
  // An exponent needs at least one digit; without one the number ends before the 'e'.
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool exponent_negative = false;
    if (q < end && (*q == '+' || *q == '-')) exponent_negative = *q++ == '-';
    if (q < end && is_digit(*q)) {
      std::int64_t exponent = 0;
      for (; q < end && is_digit(*q); ++q) {
        if (exponent < kExponentClamp) exponent = exponent * 10 + (*q - '0');
      }
      scale += exponent_negative ? -exponent : exponent;
      p = q;
    }
  }
  const std::size_t length = static_cast<std::size_t>(p - text.data());

  if (mantissa == 0 && !truncated) return ScannedNumber{negative ? -0.0 : 0.0, length};
  // Both operands exact, so the one rounding of the product or quotient is the correct one.
  if (!truncated && mantissa <= kMaxExactMantissa && scale >= -22 && scale <= 22) {
    double value = static_cast<double>(mantissa);
    value = scale < 0 ? value / kExactPowersOfTen[-scale] : value * kExactPowersOfTen[scale];
    return ScannedNumber{negative ? -value : value, length};
  }
  double value = 0;
  const std::from_chars_result result = std::from_chars(from, p, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range is either beyond the largest double or below half the smallest one; the
    // decimal exponent of the leading digit tells which.
    const bool overflow = significant - 1 + scale >= 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return ScannedNumber{negative ? -value : value, length};
  }
  if (result.ec != std::errc() || result.ptr != p) return std::nullopt;
  return ScannedNumber{value, length};
}

namespace {

// The shortest text of a finite, positive value that is not whole, when its digits form an
// integer m below 2^53 with at most 22 digits after the point; nullptr otherwise (out is then
// untouched).
//
// With m and 10^k both exact doubles, m / 10^k rounds once, correctly, which is how the text
// reads back (json_parse takes this very path), so a text is right exactly when
// m / 10^k == value. While value * 10^k stays below 2^53, the step between neighbouring doubles
// times 10^k is below 1, so at most one integer reads back: one next to x = value * 10^k, and
// so one of f - 1, f, f + 1 with f the computed x rounded. The fewest decimals give the fewest
// significant digits, so k counts up from 1. Most k are ruled out without a division: the
// integer that reads back lies within half a step times 10^k of the exact product, which the
// computed one misses by less than x * 2^-52, so f further away than both means none does.
char* write_short_fraction(char* out, double value) {
  constexpr double kTwo52 = 0x1p52;
  constexpr int kMaxDecimals = 22;  // the powers of ten a double holds exactly
  const int binary_exponent = static_cast<int>(std::bit_cast<std::uint64_t>(value) >> 52) - 1023;
  // Below 2^-80 the value times 10^22 is below 1: no digits to find.
  if (binary_exponent < -80) return nullptr;
  // value < 2^(binary_exponent + 1), so value * 10^k < 2^53 for every k up to this
  // (1233 / 4096 is just below log10 2).
  const int most = std::min(kMaxDecimals, ((52 - binary_exponent) * 1233) >> 12);
  const double half_step =
      std::bit_cast<double>(static_cast<std::uint64_t>(binary_exponent - 53 + 1023) << 52);

  for (int k = 1; k <= most; ++k) {
    const double power = kExactPowersOfTen[k];
    const double x = value * power;
    // Adding and taking away 2^52 rounds to an integer, to even on a tie.
    const double f = x < kTwo52 ? (x + kTwo52) - kTwo52 : x;
    if (std::fabs(x - f) > half_step * power + x * 0x1p-51) continue;
    for (const double m : {f, f - 1, f + 1}) {
      if (m / power != value) continue;
      char text[20];
      const std::size_t n = static_cast<std::size_t>(
          std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(m)).ptr - text);
      const std::size_t decimals = static_cast<std::size_t>(k);
      if (n <= decimals) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, decimals - n, '0');
        return std::copy_n(text, n, out);
      }
      out = std::copy_n(text, n - decimals, out);
      *out++ = '.';
      return std::copy_n(text + n - decimals, decimals, out);
    }
  }
  return nullptr;
}

}  // namespace

char* write_json_number(char* out, double value) {
  if (!std::isfinite(value)) return std::copy_n("null", 4, out);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e15 && value == std::trunc(value)) {
    // The cast turns -0.0 into 0.
    return std::to_chars(out, out + kJsonNumberMaxLength, static_cast<std::int64_t>(value)).ptr;
  }
  if (value < 0) *out++ = '-';
  if (magnitude < 1e15) {
    if (char* end = write_short_fraction(out, magnitude)) return end;
  }
  // The shortest round-trip digits in scientific form, d[.ddd]e±x, laid out positionally.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const char* p = buffer;
  char digits[20];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
  const std::ptrdiff_t point = exponent + 1;  // digits before the decimal point
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(count);
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, n, out);
  }
  if (point < n) {
    out = std::copy_n(digits, point, out);
    *out++ = '.';
    return std::copy_n(digits + point, n - point, out);
  }
  out = std::copy_n(digits, n, out);
  return std::fill_n(out, point - n, '0');
}

}  // namespace wire
