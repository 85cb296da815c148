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
//
// Memory: a value is eight bytes and a scalar or empty container allocates nothing, so a
// parsed text, while it is parsed and after, holds at most about eight bytes per byte of text
// in arrays of scalars, and about sixteen where every entry carries a string, a key or a
// non-empty container of its own. A hostile line of the largest size the session reads thus
// costs a bounded multiple of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Eight bytes: a number is its double, offset by kNumberBase so that it never reads as any
// other kind; anything else holds its kind in the low three bits. A bool keeps its value above
// them; a string, array or object keeps a pointer to its heap box above them, or none while it
// is empty. Scalars therefore take no allocation of their own, and an array of numbers costs
// eight bytes an element.
class JsonValue {
 public:
  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : bits_(b ? kTrue : kFalse) {}
  JsonValue(double n) noexcept : bits_(encode_number(n)) {}
  JsonValue(int n) noexcept : JsonValue(static_cast<double>(n)) {}
  JsonValue(std::int64_t n) noexcept : JsonValue(static_cast<double>(n)) {}
  JsonValue(std::uint64_t n) noexcept : JsonValue(static_cast<double>(n)) {}
  JsonValue(std::string s);
  JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
  JsonValue(const char* s) : JsonValue(std::string(s)) {}
  JsonValue(JsonArray a);
  JsonValue(JsonObject o);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (box() != nullptr) release();
  }

  static JsonValue array() { return JsonValue(JsonKind::kArray); }
  static JsonValue object() { return JsonValue(JsonKind::kObject); }

  JsonKind kind() const {
    return bits_ >= kNumberBase ? JsonKind::kNumber : static_cast<JsonKind>(bits_ & kKindMask);
  }
  bool is_null() const { return bits_ == 0; }

  // Readers: nothing (nullopt / nullptr) when the kind does not match. The const ones show an
  // empty string, array or object as a shared empty one; the mutable ones give it its own box
  // first. A pointer read stays valid while the value lives and is not reassigned.
  std::optional<bool> as_bool() const;
  std::optional<double> as_number() const;
  const std::string* as_string() const;
  const JsonArray* as_array() const;
  const JsonObject* as_object() const;
  std::string* as_string();
  JsonArray* as_array();
  JsonObject* as_object();

  // Builders. push() on a non-array and add() on a non-object first turn the value into an
  // empty array / object. Both return *this so calls chain.
  JsonValue& push(JsonValue element);
  JsonValue& add(std::string key, JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  static constexpr std::uint64_t kKindMask = 7;
  static constexpr std::uint64_t kFalse = static_cast<std::uint64_t>(JsonKind::kBool);
  static constexpr std::uint64_t kTrue = kFalse | (1 << 3);
  // Every double, offset by this, lies above every pointer a process is given (user space
  // stays below 2^48 on the 64-bit targets) and below 2^64 (NaNs are stored as one quiet NaN).
  static constexpr std::uint64_t kNumberBase = std::uint64_t{1} << 49;

  explicit JsonValue(JsonKind empty) noexcept : bits_(static_cast<std::uint64_t>(empty)) {}
  static std::uint64_t encode_number(double n) noexcept;
  static std::uint64_t boxed(JsonKind kind, const void* box);
  void* box() const {
    return bits_ < kNumberBase &&
                   (bits_ & kKindMask) >= static_cast<std::uint64_t>(JsonKind::kString)
               ? reinterpret_cast<void*>(bits_ & ~kKindMask)
               : nullptr;
  }
  template <typename T>
  T* materialize(JsonKind kind);
  void release() noexcept;

  std::uint64_t bits_ = 0;
};

static_assert(sizeof(JsonValue) == 8);

namespace json_detail {
// What the readers show for an empty string, array or object, which has no box.
inline const std::string kEmptyString;
inline const JsonArray kEmptyArray;
inline const JsonObject kEmptyObject;
}  // namespace json_detail

inline const std::string* JsonValue::as_string() const {
  if (kind() != JsonKind::kString) return nullptr;
  const void* b = box();
  return b != nullptr ? static_cast<const std::string*>(b) : &json_detail::kEmptyString;
}

inline const JsonArray* JsonValue::as_array() const {
  if (kind() != JsonKind::kArray) return nullptr;
  const void* b = box();
  return b != nullptr ? static_cast<const JsonArray*>(b) : &json_detail::kEmptyArray;
}

inline const JsonObject* JsonValue::as_object() const {
  if (kind() != JsonKind::kObject) return nullptr;
  const void* b = box();
  return b != nullptr ? static_cast<const JsonObject*>(b) : &json_detail::kEmptyObject;
}

// The value of the first member whose key equals key byte for byte; nullptr when there is
// none or when value is not an object.
const JsonValue* json_member(const JsonValue& value, std::string_view key);

// Nesting of arrays and objects deeper than this fails cleanly with kJsonDepthMessage.
inline constexpr std::size_t kJsonMaxDepth = 512;
inline constexpr std::string_view kJsonDepthMessage = "nesting deeper than 512";

// Parse one value; whatever follows it (after white space) is ignored.
[[nodiscard]] std::expected<JsonValue, std::string> json_parse(std::string_view text);

// Compact text: no white space, no trailing newline. A non-finite number writes as null.
// The writers build the text in a buffer each thread keeps between calls (up to 1 MiB; a
// bigger one is freed after the call) and then append it to the caller's string at once.
std::string json_write(const JsonValue& value);
void json_write_to(std::string& out, const JsonValue& value);

// The text in double quotes with the envelope's escaping: quote, backslash, tab, line feed and
// carriage return as the writer escapes them, every other character below 0x20 as \u00XX.
std::string quote_json_text(std::string_view text);
void append_quoted_json_text(std::string& out, std::string_view text);

}  // namespace wire
