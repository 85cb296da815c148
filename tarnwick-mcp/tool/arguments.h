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

// The presented line's directory line, or the "no presented line: …" text.
[[nodiscard]] std::expected<tarnwick::Line, HandlerError> require_presented_line(
    const ToolCall& call);

}  // namespace tarnwick_mcp
