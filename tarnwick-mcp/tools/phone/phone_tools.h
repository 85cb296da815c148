// The phone's tools on the server that holds the phone tables: directory, whois, texts,
// inbox, read, calls, subscriptions and enrolment. Each handler reads its arguments, acts as
// the presented line where it needs one, and returns its card parts or the refusal text; the
// frame bills and renders.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult phone_dir_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_whois_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_text_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_inbox_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_read_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_call_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_subscribe_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_unsubscribe_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_enroll_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
