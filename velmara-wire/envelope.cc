/*
 * Writes the envelope by appending fixed template pieces around the escaped card text and the
 * optional structured JSON. The ToolResult overload only forwards to the text overload, picking
 * whether to pass the structured content.
 */
#include "velmara-wire/envelope.h"

#include "wire/json.h"

namespace velmara {

std::string write_envelope(std::string_view text, bool is_error,
                           std::optional<std::string_view> structured_json) {
  std::string out;
  // The 64 covers the fixed template text and the 24 covers the structuredContent key. This is
  // only a capacity hint, so a longer result just makes the string grow.
  out.reserve(text.size() + 64 + (structured_json ? structured_json->size() + 24 : 0));
  out += R"({"content":[{"type":"text","text":)";
  wire::append_quoted_json_text(out, text);
  out += R"(}],"isError":)";
  out += is_error ? "true" : "false";
  if (structured_json) {
    out += R"(,"structuredContent":)";
    out += *structured_json;
  }
  out += '}';
  return out;
}

std::string write_envelope(const ToolResult& result) {
  if (result.structured_content) {
    return write_envelope(result.text, result.is_error,
                          std::string_view(*result.structured_content));
  }
  return write_envelope(result.text, result.is_error);
}

}  // namespace velmara
