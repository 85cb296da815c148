/*
 * Turns one parsed JSON-RPC message into an optional Response, and turns a Response into one line
 * of JSON. handle_request reads id, method and params, drops notifications and id-less messages,
 * then picks a branch by method name. Each branch builds either result JSON that is already
 * serialised or an error code and message. write_response wraps either one in the jsonrpc
 * envelope. The initialize reply is put together from ServerState's livery and role, the presented
 * line and its effective plan, and a short hash of the running executable.
 */
#include "tarnwick-mcp/requests.h"

#include "chassis/environment.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tarnwick-mcp/capabilities.h"
#include "tarnwick-mcp/frame.h"
#include "tarnwick-mcp/plans.h"
#include "velmara-wire/envelope.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// Returns an empty string when the member is missing, is not a string, or is only white space, so
// callers test a single case. For example, a method of "  ping " becomes "ping", and a numeric
// method becomes "".
std::string trimmed_string_member(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* v = wire::json_member(object, key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? std::string(wire::trim(*s)) : std::string();
}

// The text is built fresh on each initialize. The tool count is plan.tools.size(), so a plan with
// 5 tools reads "(name plan, 5 tools)".
std::string instructions(const ServerState& state, const PresentedLine& line) {
  EffectivePlan plan = effective_plan(line);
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
  // A client's protocolVersion is echoed back after trimming. A missing or blank one falls back to
  // kDefaultProtocolVersion.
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

// Leaves result_json unset, so write_response takes its error branch.
Response error_response(const wire::JsonValue& id, int code, std::string message) {
  Response r;
  r.id = id;
  r.error_code = code;
  r.error_message = std::move(message);
  return r;
}

// write_response splices result_json in verbatim, so the text must already be valid JSON.
Response result_response(const wire::JsonValue& id, std::string result_json) {
  Response r;
  r.id = id;
  r.result_json = std::move(result_json);
  return r;
}

}  // namespace

// Reads the whole executable into memory and hashes it on each call, and initialize calls it every
// time. If the path cannot be found or the file cannot be read, the result is "unknown" instead of
// an error.
std::string edition() {
  auto path = platform::executable_path();
  if (!path) return "unknown";
  auto bytes = platform::read_file(*path);
  if (!bytes) return "unknown";
  // Keeps the first 8 of the 64 hex digits.
  return qrm::sha256_hex(std::span<const std::uint8_t>(*bytes)).substr(0, 8);
}

std::optional<Response> handle_request(ServerState& state, const PresentedLine& line,
                                       const wire::JsonValue& message) {
  // Arrays, strings and other values that are not objects get no reply at all, not an error.
  if (!message.as_object()) return std::nullopt;
  const wire::JsonValue* id = wire::json_member(message, "id");
  std::string method = trimmed_string_member(message, "method");
  // Static, so that params can bind a reference to it when the message has no params member.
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

  std::optional<Response> response;
  if (method == "initialize") {
    // From here on every branch dereferences id. Only tools/call reaches this point without one,
    // and it returns before touching id.
    response = result_response(*id, wire::json_write(initialize_result(state, line, params)));
  } else if (method == "ping") {
    response = result_response(*id, "{}");
  } else if (method == "tools/list") {
    wire::JsonValue result = wire::JsonValue::object();
    result.add("tools", list_tools(state, line));
    response = result_response(*id, wire::json_write(result));
  } else if (method == "tools/call") {
    std::string name = trimmed_string_member(params, "name");
    const wire::JsonValue* args = wire::json_member(params, "arguments");
    velmara::ToolResult result =
        call_tool(state, line, name, args ? *args : wire::JsonValue::object());
    // The tool has already run by this point; for an id-less call only the answer is withheld.
    if (!id) return std::nullopt;
    response = result_response(*id, velmara::write_envelope(result));
  } else if (method == "resources/list") {
    response = result_response(*id, R"({"resources":[]})");
  } else if (method == "prompts/list") {
    response = result_response(*id, R"({"prompts":[]})");
  } else if (method == "cap_validate" && state.role == velmara::Role::kAuthority) {
    auto row = validate_capability(trimmed_string_member(params, "cap"));
    // A capability that fails validation is reported under the kMethodNotFound code, carrying the
    // validator's own message.
    response = row ? result_response(*id, wire::json_write(validation_result(*row)))
                   : error_response(*id, kMethodNotFound, row.error());
  } else {
    response = error_response(*id, kMethodNotFound, "method not found: " + method);
  }
  return response;
}

std::string write_response(const Response& response) {
  // The envelope is written as text so that result_json can be inserted without parsing it again.
  // The id is written as whatever JSON value the request carried.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  wire::json_write_to(out, response.id);
  // Whether result_json is present decides the branch; error_code and error_message are ignored
  // when a result is set.
  if (response.result_json) {
    out += R"(,"result":)";
    out += *response.result_json;
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error_code);
    out += R"(,"message":)";
    // The message goes through the JSON writer, so any quotes or control characters in it are
    // escaped.
    wire::json_write_to(out, wire::JsonValue(response.error_message));
    out += "}";
  }
  out += '}';
  return out;
}

Response parse_error_response(std::string_view parse_error) {
  // The id is a default JsonValue, because no id can be read from a line that does not parse.
  return error_response(wire::JsonValue(), kParseError, "parse: " + std::string(parse_error));
}

}  // namespace tarnwick_mcp
