// The desk's --poke-verbs banner.
#include <cmath>
#include <string>
#include <string_view>

#include "tarnwick-mcp/tools/desk/desk.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr double kLargestPid = 4294967295.0;

// Just past the closing brace of the JSON object that opens `text`, or npos. json_parse ignores
// what follows a value, so this is what tells a banner from a banner with something after it.
// Only brackets outside strings count; the parse that follows checks everything else.
std::size_t object_end(std::string_view text) {
  if (!text.starts_with('{')) return std::string_view::npos;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<DeskBanner> parse_desk_banner(std::string_view out) {
  const std::string_view text = wire::trim(out);
  if (object_end(text) != text.size()) return std::nullopt;
  auto value = wire::json_parse(text);
  if (!value || value->as_object() == nullptr) return std::nullopt;

  const wire::JsonValue* pid = wire::json_member(*value, "pid");
  const std::optional<double> number = pid != nullptr ? pid->as_number() : std::nullopt;
  if (!number || !(*number >= 0 && *number <= kLargestPid) || std::trunc(*number) != *number) {
    return std::nullopt;
  }
  const wire::JsonValue* verbs = wire::json_member(*value, "verbs");
  if (verbs == nullptr || verbs->as_array() == nullptr) return std::nullopt;

  DeskBanner banner;
  banner.pid = static_cast<std::uint32_t>(*number);
  for (const wire::JsonValue& verb : *verbs->as_array()) {
    const std::string* name = verb.as_string();
    if (name == nullptr) return std::nullopt;
    banner.verbs.push_back(*name);
  }
  return banner;
}

}  // namespace tarnwick_mcp
