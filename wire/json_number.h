// Number conversion in both directions for the JSON parser and writer. Private to the wire
// module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

struct ScannedNumber {
  double value;
  std::size_t length;  // bytes of text the number spans
};

// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// scan_json_number for the commonest numbers, inline for the parser: [+|-]digits[.digits] with
// at most 15 digits and no exponent, read as one integer (below 2^53) divided by an exact power
// of ten, which is the result scan_json_number gives. Nothing for any other text.
inline std::optional<ScannedNumber> scan_plain_json_number(std::string_view text) {
  constexpr std::ptrdiff_t kMostDigits = 15;  // 10^15 < 2^53
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  const char* const first = p;
  std::uint64_t digits = 0;
  const auto read_digits = [&] {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  };
  read_digits();
  std::ptrdiff_t count = p - first;
  std::ptrdiff_t decimals = 0;
  if (p < end && *p == '.') {
    const char* const point = p++;
    read_digits();
    decimals = p - point - 1;
    count += decimals;
  }
  if (count == 0 || count > kMostDigits || (p < end && (*p == 'e' || *p == 'E'))) {
    return std::nullopt;
  }
  double value = static_cast<double>(digits);
  if (decimals != 0) value /= kExactPowersOfTen[decimals];
  return ScannedNumber{negative ? -value : value, static_cast<std::size_t>(p - text.data())};
}

// Reads the number at the start of text under the lenient grammar: optional sign (+ or -),
// digits with an optional decimal point where the integer or the fraction part may be empty
// but not both, optional exponent (e or E, optional sign, at least one digit). Rounds to
// nearest; magnitudes beyond the double range become infinite, tiny ones zero. Nothing when
// text does not start with a number. The caller decides whether what follows may follow.
std::optional<ScannedNumber> scan_json_number(std::string_view text);

// The longest text write_json_number writes: a sign, "0.", the 323 zeros after the point of
// the smallest subnormals and at most 17 significant digits.
inline constexpr std::size_t kJsonNumberMaxLength = 1 + 2 + 323 + 17;

// Writes at out, which has room for kJsonNumberMaxLength bytes, and returns the end: whole
// numbers below 1e15 in magnitude as integers (-0 as 0); other finite numbers as the shortest
// text that reads back to the same double (the one nearest the value when several are as
// short, the even one when two are as near), positional, never with an exponent; non-finite
// numbers as null.
char* write_json_number(char* out, double value);

}  // namespace wire
