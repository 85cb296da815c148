/*
 * Reads one keyed member of a tool's JSON arguments at a time. Each reader falls back (empty text,
 * false, absent, or a default) rather than failing on a missing or mistyped member.
 * require_presented_line and presented_name turn the call's presented line into a directory line
 * or a name, or into a failed() error.
 */
#include "tarnwick-mcp/tool/arguments.h"

#include <cmath>
#include <limits>

#include "chassis/environment.h"
#include "wire/text.h"

namespace tarnwick_mcp {

std::string text_argument(const wire::JsonValue& arguments, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(arguments, key);
  if (value == nullptr) return {};
  const std::string* text = value->as_string();
  // A number or boolean under the key gives empty text, not its printed form.
  return text == nullptr ? std::string() : std::string(wire::trim(*text));
}

bool flag_argument(const wire::JsonValue& arguments, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(arguments, key);
  if (value == nullptr) return false;
  if (auto b = value->as_bool()) return *b;
  const std::string* text = value->as_string();
  // Only the exact word "true" after trimming counts, so "TRUE" or "yes" read as false.
  return text != nullptr && wire::trim(*text) == "true";
}

namespace {

std::uint64_t clamp_to_u64(double number) {
  // NaN, zero and negatives all give 0, so -3.5 reads as 0 rather than failing.
  if (std::isnan(number) || number <= 0) return 0;
  // 2^64 is the first double above every u64.
  if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The cast cuts toward zero: 7.9 becomes 7.
  return static_cast<std::uint64_t>(number);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  text = wire::trim(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Text made only of white space, '#' or '+' is absent.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so the value never wraps: "18446744073709551615" parses, while
    // "18446744073709551616" fails because 1844674407370955161 exceeds (max - 6) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> number_argument(const wire::JsonValue& arguments,
                                             std::string_view key) {
  const wire::JsonValue* value = wire::json_member(arguments, key);
  if (value == nullptr) return std::nullopt;
  // JSON numbers are clamped rather than refused; only a string such as "-1" fails to parse.
  if (value->kind() == wire::JsonKind::kNumber) return clamp_to_u64(*value->as_number());
  if (const std::string* text = value->as_string()) return parse_decimal(*text);
  return std::nullopt;
}

double seconds_argument(const wire::JsonValue& arguments, std::string_view key, double default_s) {
  constexpr double kShortest = 1;
  const wire::JsonValue* value = wire::json_member(arguments, key);
  // A string such as "30" is not read as seconds and gives default_s.
  const std::optional<double> seconds = value != nullptr ? value->as_number() : std::nullopt;
  if (!seconds || !std::isfinite(*seconds)) return default_s;
  // Small or negative values rise to the floor: 0.2 or -5 gives 1.
  return *seconds >= kShortest ? *seconds : kShortest;
}

std::expected<tarnwick::Line, HandlerError> require_presented_line(const ToolCall& call) {
  if (call.line.line) return *call.line.line;
  // "nothing" stands in the message when the caller declared no line.
  const std::string declared = call.line.declared.value_or("nothing");
  return std::unexpected(
      failed("no presented line: the caller declared '" + declared + "' (via " + call.line.via +
             ") and the directory has no such line. Declare ORVANE_PHONE in the desk view and "
             "enroll it: tarnwick enroll \"<name>\" --seat " +
             chassis::chassis_name()));
}

std::expected<std::string, HandlerError> presented_name(const ToolCall& call) {
  // An empty declared name falls through to the enrolled line's name.
  if (call.line.declared && !call.line.declared->empty()) return *call.line.declared;
  if (call.line.line) return call.line.line->name;
  return std::unexpected(failed("no presented line capability"));
}

}  // namespace tarnwick_mcp
