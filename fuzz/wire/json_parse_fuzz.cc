// Parses arbitrary bytes. Whatever parses must write to text that parses back to an equal
// value, and writing is then a fixed point. The same bytes, made valid UTF-8, must survive
// quote_json_text and a parse.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/json.h"
#include "wire/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_parse_fuzz: %s\n", what);
  std::abort();
}

// The value the written text must read back as: non-finite numbers have no JSON form and
// are written as null. (Negative zero writes as 0 and compares equal to it.)
wire::JsonValue expected_after_writing(const wire::JsonValue& value) {
  if (std::optional<double> n = value.as_number(); n && !std::isfinite(*n)) return {};
  if (const wire::JsonArray* array = value.as_array()) {
    wire::JsonArray out;
    out.reserve(array->size());
    for (const wire::JsonValue& element : *array) out.push_back(expected_after_writing(element));
    return wire::JsonValue(std::move(out));
  }
  if (const wire::JsonObject* object = value.as_object()) {
    wire::JsonObject out;
    out.reserve(object->size());
    for (const wire::JsonMember& member : *object) {
      out.emplace_back(member.first, expected_after_writing(member.second));
    }
    return wire::JsonValue(std::move(out));
  }
  return value;
}

bool strings_valid(const wire::JsonValue& value) {
  if (const std::string* s = value.as_string()) return wire::is_valid_utf8(*s);
  if (const wire::JsonArray* array = value.as_array()) {
    for (const wire::JsonValue& element : *array) {
      if (!strings_valid(element)) return false;
    }
  }
  if (const wire::JsonObject* object = value.as_object()) {
    for (const wire::JsonMember& member : *object) {
      if (!wire::is_valid_utf8(member.first) || !strings_valid(member.second)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto parsed = wire::json_parse(input)) {
    if (!strings_valid(*parsed)) fail("parsed string is not valid UTF-8");
    const std::string written = wire::json_write(*parsed);
    auto reparsed = wire::json_parse(written);
    if (!reparsed) fail("written text does not parse");
    if (*reparsed != expected_after_writing(*parsed)) fail("written text reads back different");
    if (wire::json_write(*reparsed) != written) fail("writing is not a fixed point");
  } else if (parsed.error().empty()) {
    fail("parse failed without a message");
  }

  const std::string text = wire::utf8_with_replacement(input);
  if (!wire::is_valid_utf8(text)) fail("replacement left invalid UTF-8");
  const std::string quoted = wire::quote_json_text(text);
  auto unquoted = wire::json_parse(quoted);
  if (!unquoted || unquoted->as_string() == nullptr || *unquoted->as_string() != text) {
    fail("quoted text does not read back");
  }
  if (wire::json_write(*unquoted) != wire::json_write(wire::JsonValue(text))) {
    fail("writer disagrees with itself");
  }
  return 0;
}
