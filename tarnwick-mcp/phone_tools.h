// The phone's tools on the server that holds the phone tables: directory, whois, texts,
// inbox, read, calls, subscriptions and enrolment. Each handler reads its arguments, acts as
// the presented line where it needs one, and returns its card parts or the refusal text; the
// frame bills and renders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tool_handler.h"
#include "tarnwick/line.h"
#include "wire/json.h"

namespace tarnwick_mcp {

HandlerResult phone_dir_tool(const ToolCall& call);
HandlerResult phone_whois_tool(const ToolCall& call);
HandlerResult phone_text_tool(const ToolCall& call);
HandlerResult phone_inbox_tool(const ToolCall& call);
HandlerResult phone_read_tool(const ToolCall& call);
HandlerResult phone_call_tool(const ToolCall& call);
HandlerResult phone_subscribe_tool(const ToolCall& call);
HandlerResult phone_unsubscribe_tool(const ToolCall& call);
HandlerResult phone_enroll_tool(const ToolCall& call);

// Arguments as every phone tool reads them. A text that is not a JSON string is empty; texts
// are trimmed of surrounding white space.
std::string text_argument(const wire::JsonValue& arguments, std::string_view key);
// JSON true or the string "true" (trimmed).
bool flag_argument(const wire::JsonValue& arguments, std::string_view key);
// A JSON number clamped into u64 (fractions cut), or a string of decimal digits after any
// leading '#' and an optional '+'; anything else is absent.
std::optional<std::uint64_t> number_argument(const wire::JsonValue& arguments,
                                             std::string_view key);

// The shared refusal texts.
inline constexpr std::string_view kNoDirectory =
    "not on this plan: directory is held by the authority";
inline constexpr std::string_view kNoPhoneTables =
    "not on this plan: phone tables are held by the authority";

// The presented line's directory line, or the "no presented line: …" text.
std::expected<tarnwick::Line, HandlerError> require_presented_line(const ToolCall& call);

// The custody screen: "credential-material" or "coffer-name" for the first finding in text,
// absent when the text may go out. `coffer_names` is the secret-store listing.
std::optional<std::string> custody_finding(std::string_view text,
                                           const std::vector<std::string>& coffer_names);

// The secret-store listing: the chassis program coffer run with `list`, one name per line.
// Absent when the program cannot be started or exits non-zero.
std::optional<std::vector<std::string>> coffer_listing();

}  // namespace tarnwick_mcp
