// The builder of fixed-order JSON bodies: "key":value members appended in call order between
// braces. Keys are fixed ASCII words written as they stand; texts are quoted; json members are
// already-serialised JSON spliced in unchanged. Cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/json.h"

namespace velmara {

class Body {
 public:
  Body() { out_ += '{'; }
  Body& text(std::string_view key, std::string_view value) {
    start(key);
    wire::append_quoted_json_text(out_, value);
    return *this;
  }
  // The text, or null when there is none.
  Body& text_or_null(std::string_view key, std::optional<std::string_view> value) {
    return value ? text(key, *value) : json(key, "null");
  }
  Body& unsigned_number(std::string_view key, std::uint64_t value) {
    start(key);
    out_ += std::to_string(value);
    return *this;
  }
  Body& signed_number(std::string_view key, std::int64_t value) {
    start(key);
    out_ += std::to_string(value);
    return *this;
  }
  Body& json(std::string_view key, std::string_view value) {
    start(key);
    out_ += value;
    return *this;
  }
  Body& json_array(std::string_view key, std::span<const std::string> elements) {
    start(key);
    out_ += '[';
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) out_ += ',';
      out_ += elements[i];
    }
    out_ += ']';
    return *this;
  }
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

}  // namespace velmara
