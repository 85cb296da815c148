// Tool arguments as every handler reads them, and the presented line a handler acts as.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/tool/tool_handler.h"
#include "tarnwick/line.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// A text that is not a JSON string is empty; texts are trimmed of surrounding white space.
std::string text_argument(const wire::JsonValue& arguments, std::string_view key);
// JSON true or the string "true" (trimmed).
bool flag_argument(const wire::JsonValue& arguments, std::string_view key);
// A JSON number clamped into u64 (fractions cut), or a string of decimal digits after any
// leading '#' and an optional '+'; anything else is absent.
std::optional<std::uint64_t> number_argument(const wire::JsonValue& arguments,
                                             std::string_view key);
// A number of seconds: a JSON number below 1 counts as 1; a missing value, one that is not a
// JSON number, or one too large for a double (a literal like 1e999) gives default_s.
double seconds_argument(const wire::JsonValue& arguments, std::string_view key, double default_s);

// The presented line's directory line, or the "no presented line: …" text.
[[nodiscard]] std::expected<tarnwick::Line, HandlerError> require_presented_line(
    const ToolCall& call);
// The name the caller acts under where a name is all a tool needs (it hands it to another
// program): the declared name, else the presented line's name, else the "no presented line
// capability" failure.
[[nodiscard]] std::expected<std::string, HandlerError> presented_name(const ToolCall& call);

}  // namespace tarnwick_mcp
