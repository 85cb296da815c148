#include "wire/json.h"

namespace wire {

std::optional<bool> JsonValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> JsonValue::as_number() const {
  if (const double* n = std::get_if<double>(&v_)) return *n;
  return std::nullopt;
}

JsonValue& JsonValue::push(JsonValue element) {
  if (!std::holds_alternative<JsonArray>(v_)) v_.emplace<JsonArray>();
  std::get<JsonArray>(v_).push_back(std::move(element));
  return *this;
}

JsonValue& JsonValue::add(std::string key, JsonValue value) {
  if (!std::holds_alternative<JsonObject>(v_)) v_.emplace<JsonObject>();
  std::get<JsonObject>(v_).emplace_back(std::move(key), std::move(value));
  return *this;
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return nullptr;
  for (const JsonMember& member : *object) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

}  // namespace wire
