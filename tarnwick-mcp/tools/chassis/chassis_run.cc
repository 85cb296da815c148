// chassis_run: any program of this chassis, started directly (never through a shell).
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/run_program.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/chassis/chassis_tools.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr double kDefaultTimeoutS = 120;
constexpr std::size_t kOutputShown = 60000;  // characters
constexpr std::size_t kErrorShown = 20000;
// A character takes at most four bytes, so this much of each output holds all that is shown.
constexpr std::size_t kBytesKept = 4 * kOutputShown;

// The arguments as given; an element that is not a string is passed as its JSON text.
std::vector<std::string> args_argument(const wire::JsonValue& arguments) {
  std::vector<std::string> args;
  const wire::JsonValue* value = wire::json_member(arguments, "args");
  if (value == nullptr || value->as_array() == nullptr) return args;
  for (const wire::JsonValue& arg : *value->as_array()) {
    const std::string* text = arg.as_string();
    args.push_back(text != nullptr ? *text : wire::json_write(arg));
  }
  return args;
}

// A string argument exactly as given (not trimmed); empty when it is missing or not a string.
std::string raw_text_argument(const wire::JsonValue& arguments, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(arguments, key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// The first `count` characters of the bytes decoded as UTF-8 with replacement.
std::string shown(std::string_view bytes, std::size_t count) {
  return std::string(wire::first_scalars(wire::utf8_with_replacement(bytes), count));
}

}  // namespace

HandlerResult chassis_run_tool(const ToolCall& call) {
  const std::string cmd = raw_text_argument(call.arguments, "cmd");
  if (cmd.empty()) return std::unexpected(failed("cmd required"));
  const std::vector<std::string> args = args_argument(call.arguments);
  const std::string cwd = raw_text_argument(call.arguments, "cwd");

  auto program = chassis::command_path(cmd);
  if (!program) return std::unexpected(failed(std::move(program.error())));
  platform::SpawnOptions options{.program = std::move(*program), .args = args, .pipe_stdin = false};
  if (!cwd.empty()) options.working_directory = cwd;
  auto run = [&] {
    OutsideDoor wait;
    return chassis::run_spawned(options, std::nullopt,
                                seconds_argument(call.arguments, "timeout_s", kDefaultTimeoutS),
                                cmd, kBytesKept);
  }();
  if (!run) return std::unexpected(failed(std::move(run.error())));

  const std::string rc = "rc " + std::to_string(run->exit_code);
  CardAnswer card;
  card.body = rc + std::string(kSeparator) + std::to_string(run->elapsed_ms) + " ms\n" +
              shown(run->out, kOutputShown);
  if (!wire::trim(wire::utf8_with_replacement(run->err)).empty()) {
    card.body += "\n--- stderr\n" + shown(run->err, kErrorShown);
  }
  std::string command = cmd + " ";
  for (std::size_t i = 0; i < args.size(); ++i) command += (i == 0 ? "" : " ") + args[i];
  card.title = card_title(call.state.livery, "exec", "EXÉCUTION");
  card.heading = card.title + std::string(kSeparator) + chassis::chassis_name() +
                 std::string(kSeparator) + command + std::string(kSeparator) + "by " +
                 display_form(call.line);
  card.what_changed = rc;
  return card;
}

}  // namespace tarnwick_mcp
