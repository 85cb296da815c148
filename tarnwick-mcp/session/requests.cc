/*
 * Picks the answer to one parsed JSON-RPC message by its method and returns a velmara::Response,
 * or nothing. handle_request reads id, method and params and filters out notifications and id-less
 * messages. It then branches on the method name, building replies through the velmara JSON-RPC
 * helpers from the read-only ServerState and the caller's presented line. The initialize reply is
 * assembled from the livery, the role, and the effective plan for that role and line.
 */
#include "tarnwick-mcp/session/requests.h"

#include "chassis/environment.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/frame/effective_plan.h"
#include "tarnwick-mcp/frame/frame.h"
#include "tarnwick-mcp/tool/version.h"
#include "velmara-wire/envelope.h"
#include "velmara-wire/jsonrpc.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Used only when the client's initialize carries no protocolVersion.
constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// A missing member, a non-string member and an all-blank member all yield an empty string, which
// callers treat as absent.
std::string trimmed_string_member(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* v = wire::json_member(object, key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? std::string(wire::trim(*s)) : std::string();
}

std::string instructions(const ServerState& state, const PresentedLine& line) {
  // The plan is derived from the server's role together with the line. The tool count in the text
  // is plan.tools.size().
  EffectivePlan plan = effective_plan(state.role, line);
  const Livery& l = state.livery;
  return l.glyph + " " + l.brand + " — " + l.motto + ". You are on the line as " +
         display_form(line) + " via " + line.via + " (" + plan.name + " plan, " +
         std::to_string(plan.tools.size()) +
         " tools). A text (phone_text) is the default; a call (phone_call) wakes a seat and is "
         "rare. A henchman is raised through the desk (desk_job), never spawned from this seat. "
         "Every answer is a card; its last line is the witness: who, what, the bill row, what "
         "changed.";
}

wire::JsonValue initialize_result(const ServerState& state, const PresentedLine& line,
                                  const wire::JsonValue& params) {
  // Echoed back after trimming; a blank or missing value falls back to kDefaultProtocolVersion.
  std::string protocol = trimmed_string_member(params, "protocolVersion");
  std::string role(velmara::role_name(state.role));
  wire::JsonValue server_info = wire::JsonValue::object();
  server_info.add("name", "velmara-mobile/" + role)
      .add("version", std::string(kVersion))
      .add("chassis", chassis::chassis_name())
      .add("role", role)
      .add("edition", edition());
  wire::JsonValue tools_capability = wire::JsonValue::object();
  tools_capability.add("listChanged", true);
  wire::JsonValue capabilities = wire::JsonValue::object();
  capabilities.add("tools", std::move(tools_capability));

  wire::JsonValue result = wire::JsonValue::object();
  result.add("protocolVersion", protocol.empty() ? std::string(kDefaultProtocolVersion) : protocol)
      .add("capabilities", std::move(capabilities))
      .add("serverInfo", std::move(server_info))
      .add("instructions", instructions(state, line));
  return result;
}

}  // namespace

std::optional<velmara::Response> handle_request(const ServerState& state, const PresentedLine& line,
                                                const wire::JsonValue& message) {
  // Messages that are not objects, such as a bare array or number, are ignored without an error
  // reply.
  if (!message.as_object()) return std::nullopt;
  const wire::JsonValue* id = wire::json_member(message, "id");
  std::string method = trimmed_string_member(message, "method");
  // Static, so that params can bind a reference to it when the message carries no params member.
  static const wire::JsonValue kNull;
  const wire::JsonValue* params_member = wire::json_member(message, "params");
  const wire::JsonValue& params = params_member ? *params_member : kNull;

  // Notifications are answered with nothing, whether or not they carry an id.
  if (method == "notifications/initialized" || method == "notifications/cancelled") {
    return std::nullopt;
  }
  // A message without an id gets no response, whatever the method would produce; skip the
  // work too, except for tools/call, whose effects (billing, texts) happen all the same.
  if (!id && method != "tools/call") return std::nullopt;

  std::optional<velmara::Response> response;
  if (method == "initialize") {
    // id is non-null in every branch from here on, except tools/call, which checks id before using
    // it.
    response =
        velmara::result_response(*id, wire::json_write(initialize_result(state, line, params)));
  } else if (method == "ping") {
    response = velmara::result_response(*id, "{}");
  } else if (method == "tools/list") {
    // list_tools returns JSON text that is spliced in directly, so it must be a valid JSON value.
    response = velmara::result_response(*id, "{\"tools\":" + list_tools(state, line) + "}");
  } else if (method == "tools/call") {
    std::string name = trimmed_string_member(params, "name");
    // Both branches are lvalues, so the arguments are passed on, never copied.
    static const wire::JsonValue kNoArguments = wire::JsonValue::object();
    const wire::JsonValue* args = wire::json_member(params, "arguments");
    velmara::ToolResult result = call_tool(state, line, name, args ? *args : kNoArguments);
    // The call and its effects have already happened before an id-less message is dropped here.
    if (!id) return std::nullopt;
    response = velmara::result_response(*id, velmara::write_envelope(result));
  } else if (method == "resources/list") {
    response = velmara::result_response(*id, R"({"resources":[]})");
  } else if (method == "prompts/list") {
    response = velmara::result_response(*id, R"({"prompts":[]})");
  } else if (method == "cap_validate" && state.role == velmara::Role::kAuthority) {
    auto row = validate_capability(trimmed_string_member(params, "cap"));
    response = row ? velmara::result_response(*id, wire::json_write(validation_result(*row)))
                   : velmara::error_response(*id, velmara::kMethodNotFound, row.error());
  } else {
    // The trimmed method name is quoted back in the message; a method that is absent or not a
    // string shows as empty.
    response =
        velmara::error_response(*id, velmara::kMethodNotFound, "method not found: " + method);
  }
  return response;
}

}  // namespace tarnwick_mcp
