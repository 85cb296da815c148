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

// Whole numbers below 1e15 in magnitude as integers (-0 as 0); other finite numbers as the
// shortest text that reads back to the same double, positional, never with an exponent;
// non-finite numbers as null.
void append_json_number(std::string& out, double value);

}  // namespace wire
