// The system's one JSON value, its parser and its writer.
//
// JsonValue has six kinds. An object is an ordered list of members, not a map: members keep
// the order in which they were parsed or added, duplicate keys stay, and lookup
// (json_member) returns the first match. Values own their children; copying copies the tree.
// Values are plain data and may be moved between threads; nothing here has shared state.
//
// json_parse is lenient in fixed ways (leading zeros, "+1", ".5", "1.", trailing text after
// the value ignored, invalid UTF-8 in strings dropped) and reports the first error met as one
// message text. json_write writes compact JSON and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wire {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

enum class JsonKind : std::uint8_t {
  kNull = 0,
  kBool = 1,
  kNumber = 2,
  kString = 3,
  kArray = 4,
  kObject = 5
};

class JsonValue {
 public:
  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(double n) : v_(n) {}
  JsonValue(int n) : v_(static_cast<double>(n)) {}
  JsonValue(std::int64_t n) : v_(static_cast<double>(n)) {}
  JsonValue(std::uint64_t n) : v_(static_cast<double>(n)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  static JsonValue array() { return JsonValue(JsonArray{}); }
  static JsonValue object() { return JsonValue(JsonObject{}); }

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::kNull; }

  // Readers: nothing (nullopt / nullptr) when the kind does not match.
  std::optional<bool> as_bool() const;
  std::optional<double> as_number() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  JsonArray* as_array() { return std::get_if<JsonArray>(&v_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

  // Builders. push() on a non-array and add() on a non-object first turn the value into an
  // empty array / object. Both return *this so calls chain.
  JsonValue& push(JsonValue element);
  JsonValue& add(std::string key, JsonValue value);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> v_;
};

// The value of the first member whose key equals key byte for byte; nullptr when there is
// none or when value is not an object.
const JsonValue* json_member(const JsonValue& value, std::string_view key);

// Nesting of arrays and objects deeper than this fails cleanly with kJsonDepthMessage.
inline constexpr std::size_t kJsonMaxDepth = 512;
inline constexpr std::string_view kJsonDepthMessage = "nesting deeper than 512";

// Parse one value; whatever follows it (after white space) is ignored.
[[nodiscard]] std::expected<JsonValue, std::string> json_parse(std::string_view text);

// Compact text: no white space, no trailing newline. A non-finite number writes as null.
std::string json_write(const JsonValue& value);
void json_write_to(std::string& out, const JsonValue& value);

// The text in double quotes with the envelope's escaping: quote, backslash, tab, line feed and
// carriage return as the writer escapes them, every other character below 0x20 as \u00XX.
std::string quote_json_text(std::string_view text);
void append_quoted_json_text(std::string& out, std::string_view text);

}  // namespace wire
