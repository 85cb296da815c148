// The mount tools: mcp_mount, mcp_unmount, mcp_mounts, and every mounted server's tools served
// as "{mount}_{tool}". The children and the exchanges with them are the mounts module's
// (tarnwick-mcp/mounts/mounts.h); this module adds the cards, the route rows in waymark.qrm and
// the mapping of names.
//
// Route rows. A mount appends one nine-value row to waymark.qrm, positionally (the route tool
// owns the table and its shape); an unmount tombstones every live row whose domain is the
// mount's name (ASCII case ignored) and whose status is "mounted", each by its mero address. A
// mount whose row cannot be written is not kept: its child is ended.
//
// The handlers run on the calling request's thread and wait on the child (up to the mount's
// time-outs); the server state they change is the mount table, which has its own lock.
#pragma once

#include <string>
#include <vector>

#include "tarnwick-mcp/mounts/mounts.h"
#include "tarnwick-mcp/tool/tool_handler.h"
#include "wire/json.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult mcp_mount_tool(const ToolCall& call);
[[nodiscard]] HandlerResult mcp_unmount_tool(const ToolCall& call);
[[nodiscard]] HandlerResult mcp_mounts_tool(const ToolCall& call);

// A tools/call of a name that is no built-in tool: relayed to the mount the name reaches, else
// "unknown tool {name}". The card is this server's; when the child's result carries
// structuredContent, that is the answer's structured content unchanged, so a client holding
// the child's outputSchema finds what it declared.
[[nodiscard]] HandlerResult mounted_tool(const ToolCall& call);

// The answer text of a child's tools/call result: the `text` of every content item that has a
// string text, joined with line feeds; the whole result as compact JSON when `content` is not
// an array. (The cash line's mounted verbs answer the same text.)
std::string mounted_answer_text(const wire::JsonValue& result);

// What tools/list adds for the mounts: each child tool's object, unchanged but for its name,
// which becomes "{mount}_{tool}" (the tool's name sanitised like a mount name). Mounts in name
// order, tools in each child's order.
std::vector<wire::JsonValue> mounted_tool_entries(const MountTable& mounts);

}  // namespace tarnwick_mcp
