/*
 * Handles the mount tools and maps names between this server and its mounted children. mcp_mount
 * starts a child, writes its route row through route_rows and only then inserts it into the shared
 * mount table. mcp_unmount removes the mount from the table first and tombstones its rows
 * afterwards. mounted_tool resolves a called name through the table's route, translates it back to
 * the child's own tool name and relays a tools/call. mounted_tool_entries produces the renamed
 * listing that makes those names callable. Each wait on a child holds an OutsideDoor for that
 * exchange only.
 */
#include "tarnwick-mcp/tools/mount/mount_tools.h"

#include <string>
#include <vector>

#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/mount/route_rows.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// kSeparator as a std::string, so card text can be joined with +.
const std::string kSep(kSeparator);

// A string argument exactly as sent (surrounding white space kept); empty when not a string.
std::string raw_text(const wire::JsonValue& arguments, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(arguments, key);
  // A missing key or a non-string value gives empty, which the handlers treat as a missing
  // argument.
  return value && value->as_string() ? *value->as_string() : std::string();
}

// The string elements of the array argument, in order.
std::vector<std::string> string_elements(const wire::JsonValue& arguments, std::string_view key) {
  std::vector<std::string> out;
  const wire::JsonValue* value = wire::json_member(arguments, key);
  if (!value || !value->as_array()) return out;
  for (const wire::JsonValue& element : *value->as_array()) {
    // Non-string elements are dropped, so ["-v", 3, "x"] yields {"-v", "x"}.
    if (element.as_string()) out.push_back(*element.as_string());
  }
  return out;
}

// "{cmd} {args}", the arguments joined with single spaces (the space stays when there are
// none, as in every "{cmd} {args}" the server writes).
std::string command_line(const Mount& mount) {
  // For example, cmd "node" with args {"a.js", "--x"} gives "node a.js --x".
  return mount.command() + " " + wire::join(mount.args(), " ");
}

std::string mounts_change(const MountTable::Count& count) {
  // For example, a count of before 2 and after 3 reads "mounts 2 → 3".
  return "mounts " + std::to_string(count.before) + " → " + std::to_string(count.after);
}

}  // namespace

HandlerResult mcp_mount_tool(const ToolCall& call) {
  // Sanitised first, so the card, the route row's domain and the table key all carry the same
  // form; a name that sanitises to empty counts as missing.
  const std::string name = sanitise_mount_name(raw_text(call.arguments, "name"));
  std::string cmd = raw_text(call.arguments, "cmd");
  if (name.empty() || cmd.empty()) return std::unexpected(failed("name and cmd required"));

  // The door is let go only while the child starts, and is back before the route row and the table
  // are touched.
  auto started = [&] {
    OutsideDoor wait;
    return Mount::start(name, std::move(cmd), string_elements(call.arguments, "args"));
  }();
  if (!started) return std::unexpected(failed(std::move(started.error())));
  std::shared_ptr<Mount> mount = std::move(*started);
  // Without its route row the mount is not kept; dropping it ends the child.
  auto row = route_rows::append_mounted(*mount);
  if (!row) return std::unexpected(failed(std::move(row.error())));

  const std::vector<std::string> tools = mount->tool_names();
  CardAnswer card;
  card.title = card_title(call.state.livery, "monter", "MONTER");
  card.heading = card.title + kSep + name + kSep + command_line(*mount);
  card.body = "mounted" + kSep + std::to_string(tools.size()) + " tools" + kSep +
              wire::join(tools, ", ") + kSep + "waymark.qrm row " + std::to_string(*row);
  // The mount is moved into the table last, after its row is written and the card has read from
  // it; insert's before and after counts feed what_changed.
  card.what_changed = mounts_change(call.state.mounts->insert(std::move(mount)));
  return card;
}

HandlerResult mcp_unmount_tool(const ToolCall& call) {
  const std::string name = sanitise_mount_name(raw_text(call.arguments, "name"));
  // Removal comes first: an unknown name fails without touching waymark.qrm, and a tombstone
  // failure that follows leaves the mount already removed from the table.
  std::optional<MountTable::Count> count = call.state.mounts->remove(name);
  if (!count) return std::unexpected(failed("not mounted: " + name));
  auto tombstoned = route_rows::tombstone_mounted(name);
  if (!tombstoned) return std::unexpected(failed(std::move(tombstoned.error())));

  CardAnswer card;
  card.title = "DÉMONTER";
  card.heading = card.title + kSep + name;
  card.body =
      "released" + kSep + std::to_string(*tombstoned) + " waymark row(s) tombstoned by address";
  card.what_changed = mounts_change(*count);
  return card;
}

HandlerResult mcp_mounts_tool(const ToolCall& call) {
  // One line per mount, "name: N tools", in the order list returns; an empty table shows "nothing
  // mounted".
  const std::vector<std::shared_ptr<Mount>> mounts = call.state.mounts->list();
  std::string body;
  for (const std::shared_ptr<Mount>& mount : mounts) {
    if (!body.empty()) body += '\n';
    body += mount->name() + ": " + std::to_string(mount->tools().size()) + " tools";
  }
  CardAnswer card;
  card.title = "LES MONTURES";
  card.heading = card.title + kSep + std::to_string(mounts.size());
  card.body = mounts.empty() ? "nothing mounted" : body;
  card.what_changed = std::to_string(mounts.size()) + " mounted";
  return card;
}

HandlerResult mounted_tool(const ToolCall& call) {
  const std::string called(call.tool);
  std::optional<MountTable::Route> route = call.state.mounts->route(called);
  if (!route) return std::unexpected(failed("unknown tool " + called));

  // The child's own name for the tool: the first whose sanitised name was called, else the
  // called text as it stands.
  std::string child_tool = route->tool;
  // The listing shows each child tool under its sanitised name, while the child answers only to
  // its own spelling. The first tool whose sanitised name matches wins, so two child tools that
  // sanitise alike both reach the first.
  for (const wire::JsonValue& tool : route->mount->tools()) {
    if (sanitise_mount_name(child_tool_name(tool)) == route->tool) {
      child_tool = child_tool_name(tool);
      break;
    }
  }
  wire::JsonValue params = wire::JsonValue::object();
  // The client's arguments pass through unchanged.
  params.add("name", child_tool).add("arguments", call.arguments);
  auto result = [&] {
    OutsideDoor wait;
    return route->mount->request("tools/call", std::move(params));
  }();
  if (!result) return std::unexpected(failed(std::move(result.error())));

  std::string text = mounted_answer_text(*result);
  const wire::JsonValue* is_error = wire::json_member(*result, "isError");
  // Only a JSON true counts as an error, and it fails with the same joined text; a missing or
  // non-true isError is an answer.
  if (is_error && is_error->as_bool() == true) return std::unexpected(failed(std::move(text)));

  CardAnswer card;
  card.title = "MONTURE";
  card.heading = card.title + kSep + route->mount->name() + kSep + route->tool + kSep + "by " +
                 display_form(call.line);
  card.body = std::move(text);
  card.what_changed = "answered by the mounted server";
  // structuredContent is forwarded as JSON text, its content unchanged.
  if (const wire::JsonValue* structured = wire::json_member(*result, "structuredContent")) {
    card.structured = wire::json_write(*structured);
  }
  return card;
}

std::string mounted_answer_text(const wire::JsonValue& result) {
  const wire::JsonValue* content = wire::json_member(result, "content");
  // For example, content [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a\nb". first records
  // whether a separator is due, so skipped items add no blank lines.
  if (!content || !content->as_array()) return wire::json_write(result);
  std::string text;
  bool first = true;
  for (const wire::JsonValue& item : *content->as_array()) {
    const wire::JsonValue* piece = wire::json_member(item, "text");
    if (!piece || !piece->as_string()) continue;
    if (!first) text += '\n';
    text += *piece->as_string();
    first = false;
  }
  return text;
}

std::vector<wire::JsonValue> mounted_tool_entries(const MountTable& mounts) {
  std::vector<wire::JsonValue> entries;
  for (const std::shared_ptr<Mount>& mount : mounts.list()) {
    for (const wire::JsonValue& tool : mount->tools()) {
      if (!tool.as_object()) continue;  // not a tool a client could list
      wire::JsonValue entry = tool;
      // For example, mount "fs" with a child tool whose sanitised name is "read" is listed as
      // "fs_read".
      const std::string listed = mount->name() + "_" + sanitise_mount_name(child_tool_name(tool));
      bool named = false;
      // An existing name member is overwritten where it stands among the object's members; a tool
      // without one gets the name appended.
      for (auto& [key, value] : *entry.as_object()) {
        if (key == "name") {
          value = listed;
          named = true;
          break;
        }
      }
      if (!named) entry.add("name", listed);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace tarnwick_mcp
