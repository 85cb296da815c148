// The routes of a "{domain}.{verb}" line that reach outside the cash module: the server's own
// tools, chassis.run's program, a mounted server's tool, and the route program waymark.
#include "tarnwick-mcp/tools/cash/routes.h"

#include <utility>

#include "chassis/environment.h"
#include "chassis/run_program.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/mount/mount_tools.h"
#include "velmara-wire/bodies.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The strings chassis.run passes: the elements of an `args` array, or a lone `args` text (given
// as --args).
std::vector<std::string> program_arguments(const wire::JsonValue& arguments) {
  std::vector<std::string> out;
  const wire::JsonValue* args = wire::json_member(arguments, "args");
  if (args == nullptr) return out;
  if (const std::string* one = args->as_string()) {
    out.push_back(*one);
  } else if (const wire::JsonArray* many = args->as_array()) {
    for (const wire::JsonValue& arg : *many) {
      if (const std::string* text = arg.as_string()) out.push_back(*text);
    }
  }
  return out;
}

// chassis.run: the program itself, not the chassis_run handler. It runs in the server's working
// directory with standard input closed; keys such as timeout_s are not read.
std::expected<CashAnswer, HandlerError> run_chassis_program(const wire::JsonValue& arguments) {
  const wire::JsonValue* cmd_value = wire::json_member(arguments, "cmd");
  const std::string* cmd_text = cmd_value != nullptr ? cmd_value->as_string() : nullptr;
  const std::string cmd = cmd_text != nullptr ? *cmd_text : std::string();
  if (cmd.empty()) return std::unexpected(failed("cmd required"));
  auto program = chassis::command_path(cmd);
  if (!program) return std::unexpected(failed(std::move(program.error())));

  const platform::SpawnOptions options{
      .program = std::move(*program), .args = program_arguments(arguments), .pipe_stdin = false};
  auto run = [&] {
    OutsideDoor wait;
    return chassis::run_spawned(options, std::nullopt, kProgramTimeoutS, cmd);
  }();
  if (!run) return std::unexpected(failed(std::move(run.error())));
  CashAnswer answer;
  answer.text = wire::utf8_with_replacement(run->out) + wire::utf8_with_replacement(run->err);
  answer.rc = run->exit_code;
  return answer;
}

}  // namespace

std::expected<CashAnswer, HandlerError> tool_route(const ToolCall& call, const CashRoutes& routes,
                                                   std::string_view tool,
                                                   std::span<const std::string> words) {
  const wire::JsonValue arguments = arguments_from_words(tool, words);
  if (std::optional<velmara::Refusal> refusal = routes.gem_refusal(call, tool)) {
    const std::string text = velmara::refusal_text(*refusal);
    return std::unexpected(
        refused(refusal->refusal_class, std::move(refusal->detail),
                velmara::write_refusal_object(text, tool, chassis::chassis_name(),
                                              velmara::role_name(call.state.role))));
  }
  if (tool == "chassis_run") return run_chassis_program(arguments);

  HandlerResult result =
      routes.handler(tool)(ToolCall{call.state, call.line, call.plan, tool, arguments});
  if (!result) return std::unexpected(std::move(result.error()));
  CashAnswer answer;
  answer.text = std::move(result->body);
  answer.already_billed = result->already_billed;
  return answer;
}

std::optional<std::expected<CashAnswer, HandlerError>> mounted_route(
    const ToolCall& call, std::string_view domain, std::string_view verb,
    std::span<const std::string> words) {
  std::shared_ptr<Mount> mount;
  for (std::shared_ptr<Mount>& candidate : call.state.mounts->list()) {
    if (candidate->name() == domain) mount = std::move(candidate);
  }
  if (!mount) return std::nullopt;

  const wire::JsonValue* tool = nullptr;
  for (const wire::JsonValue& candidate : mount->tools()) {
    if (sanitise_mount_name(child_tool_name(candidate)) == verb) {
      tool = &candidate;
      break;
    }
  }
  if (tool == nullptr) {
    return std::unexpected(
        failed("unknown mounted verb " + std::string(domain) + "." + std::string(verb)));
  }
  wire::JsonValue params = wire::JsonValue::object();
  params.add("name", child_tool_name(*tool)).add("arguments", arguments_from_words(verb, words));
  auto result = [&] {
    OutsideDoor wait;
    return mount->request("tools/call", std::move(params));
  }();
  if (!result) return std::unexpected(failed(std::move(result.error())));

  std::string text = mounted_answer_text(*result);
  const wire::JsonValue* is_error = wire::json_member(*result, "isError");
  if (is_error != nullptr && is_error->as_bool() == true) {
    return std::unexpected(failed(std::move(text)));
  }
  return CashAnswer{std::move(text)};
}

std::expected<CashAnswer, HandlerError> waymark_route(const ToolCall& call,
                                                      std::span<const std::string> words) {
  std::vector<std::string> args{"call"};
  args.insert(args.end(), words.begin(), words.end());
  const std::pair<std::string, std::string> environment[] = {
      {"WAYMARK_PRINCIPAL", display_form(call.line)}};
  auto run = [&] {
    OutsideDoor wait;
    return chassis::run_program("waymark", args, std::nullopt, environment, kProgramTimeoutS);
  }();
  if (!run) {
    // A program that started but did not end in time is no start failure: its text stands.
    if (run.error().starts_with(chassis::kNoAnswerWithin)) {
      return std::unexpected(failed(std::move(run.error())));
    }
    return std::unexpected(failed("waymark spawn: " + run.error()));
  }
  CashAnswer answer;
  answer.text = wire::utf8_with_replacement(run->out.empty() ? run->err : run->out);
  answer.rc = run->exit_code;
  // A routed line is not billed here: the frame writes no row and the witness reads unbilled.
  answer.already_billed = true;
  return answer;
}

}  // namespace tarnwick_mcp
