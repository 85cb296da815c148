// The envelope a tool result travels in back to the agent.
//
// Produced as text straight from a template, not through the JSON value, so its member order
// and wording are fixed:
//   {"content":[{"type":"text","text":<card>}],"isError":<bool>[,"structuredContent":<json>]}
// The structured content is already-serialised JSON and is spliced in unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// The version of this envelope library, which the door's health check reports as "wire".
inline constexpr std::string_view kEnvelopeVersion = "0.2.0";

struct ToolResult {
  std::string text;  // the card
  bool is_error = false;
  std::optional<std::string> structured_content;  // serialised JSON, spliced as it stands
};

std::string write_envelope(std::string_view text, bool is_error,
                           std::optional<std::string_view> structured_json = std::nullopt);
std::string write_envelope(const ToolResult& result);

}  // namespace velmara
