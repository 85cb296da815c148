// Number conversion in both directions for the JSON parser and writer. Private to the wire
// module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

struct ScannedNumber {
  double value;
  std::size_t length;  // bytes of text the number spans
};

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
