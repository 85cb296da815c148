/*
 * JsonValue packs each value into the 64-bit word bits_: a number is its double's bits plus
 * kNumberBase, and a string, array or object is the address of a heap box with its kind in the low
 * bits that kKindMask covers. An empty string, array or object holds no box, only its kind, and
 * gets one when a mutable pointer to it is first asked for. Copies duplicate the box deeply, while
 * moves hand the word over and leave 0 behind.
 */
#include <bit>
#include <cmath>
#include <cstdlib>

#include "wire/json.h"

namespace wire {

std::uint64_t JsonValue::encode_number(double n) noexcept {
  // Every NaN is turned into the one quiet NaN, so all NaNs are stored as the same bits.
  if (std::isnan(n)) n = std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<std::uint64_t>(n) + kNumberBase;
}

// A box at or above kNumberBase would read back as a number; no 64-bit target this builds for
// hands out such addresses, and carrying on would corrupt memory.
std::uint64_t JsonValue::boxed(JsonKind kind, const void* box) {
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(box);
  // The kind is stored in the low bits of the address, so a box whose address already has any of
  // those bits set would also abort here.
  if (address >= kNumberBase || (address & kKindMask) != 0) std::abort();
  return address | static_cast<std::uint64_t>(kind);
}

// An empty string allocates nothing; materialize creates its box only when one is needed.
JsonValue::JsonValue(std::string s) : bits_(static_cast<std::uint64_t>(JsonKind::kString)) {
  if (!s.empty()) bits_ = boxed(JsonKind::kString, new std::string(std::move(s)));
}

JsonValue::JsonValue(JsonArray a) : bits_(static_cast<std::uint64_t>(JsonKind::kArray)) {
  if (!a.empty()) bits_ = boxed(JsonKind::kArray, new JsonArray(std::move(a)));
}

JsonValue::JsonValue(JsonObject o) : bits_(static_cast<std::uint64_t>(JsonKind::kObject)) {
  if (!o.empty()) bits_ = boxed(JsonKind::kObject, new JsonObject(std::move(o)));
}

JsonValue::JsonValue(const JsonValue& other) : bits_(other.bits_) {
  // An empty container or string, a number, a bool or null shares no storage, so the copied word
  // is already complete.
  if (other.box() == nullptr) return;
  switch (other.kind()) {
    case JsonKind::kString:
      bits_ = boxed(JsonKind::kString, new std::string(*other.as_string()));
      break;
    case JsonKind::kArray:
      bits_ = boxed(JsonKind::kArray, new JsonArray(*other.as_array()));
      break;
    case JsonKind::kObject:
      bits_ = boxed(JsonKind::kObject, new JsonObject(*other.as_object()));
      break;
    default:
      break;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copying into a temporary first means that a failed allocation leaves *this unchanged; only the
  // noexcept move then changes it.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

// The old tree is released only after the new one is in place: other may live inside it.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  JsonValue old;
  old.bits_ = std::exchange(bits_, std::exchange(other.bits_, 0));
  return *this;
}

void JsonValue::release() noexcept {
  switch (kind()) {
    case JsonKind::kString:
      delete static_cast<std::string*>(box());
      break;
    case JsonKind::kArray:
      delete static_cast<JsonArray*>(box());
      break;
    case JsonKind::kObject:
      delete static_cast<JsonObject*>(box());
      break;
    default:
      break;
  }
}

template <typename T>
T* JsonValue::materialize(JsonKind kind) {
  // A kind mismatch gives nullptr without allocating anything.
  if (this->kind() != kind) return nullptr;
  if (box() == nullptr) bits_ = boxed(kind, new T());
  return static_cast<T*>(box());
}

std::string* JsonValue::as_string() { return materialize<std::string>(JsonKind::kString); }
JsonArray* JsonValue::as_array() { return materialize<JsonArray>(JsonKind::kArray); }
JsonObject* JsonValue::as_object() { return materialize<JsonObject>(JsonKind::kObject); }

std::optional<bool> JsonValue::as_bool() const {
  if (kind() != JsonKind::kBool) return std::nullopt;
  return bits_ == kTrue;
}

std::optional<double> JsonValue::as_number() const {
  if (kind() != JsonKind::kNumber) return std::nullopt;
  return std::bit_cast<double>(bits_ - kNumberBase);
}

JsonValue& JsonValue::push(JsonValue element) {
  // Any other kind, including an object with members, is discarded and replaced by an empty array.
  if (kind() != JsonKind::kArray) *this = array();
  as_array()->push_back(std::move(element));
  return *this;
}

JsonValue& JsonValue::add(std::string key, JsonValue value) {
  if (kind() != JsonKind::kObject) *this = object();
  as_object()->emplace_back(std::move(key), std::move(value));
  return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kBool:
      return a.bits_ == b.bits_;
    case JsonKind::kNumber:
      // Numbers compare as doubles: NaN never equals itself, and 0 equals -0.
      return *a.as_number() == *b.as_number();
    case JsonKind::kString:
      return *a.as_string() == *b.as_string();
    case JsonKind::kArray:
      return *a.as_array() == *b.as_array();
    case JsonKind::kObject:
      return *a.as_object() == *b.as_object();
  }
  return false;
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return nullptr;
  // This is a linear search, and when a key appears more than once, the first member with it is
  // found.
  for (const JsonMember& member : *object) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

}  // namespace wire
