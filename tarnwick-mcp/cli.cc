/*
 * Parses the command line of tarnwick-mcp and starts the stdio session. run_cli dispatches the
 * serve command and the version flag, and anything else prints the usage text. serve picks the
 * transport, settles the server role from --role or by inference, builds the presented line from
 * the environment, and hands both to run_stdio_session. Every refusal goes to standard error with
 * kExitUsage.
 */
#include "tarnwick-mcp/cli.h"

#include <optional>
#include <string_view>

#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/presented_line.h"
#include "tarnwick-mcp/role_inference.h"
#include "tarnwick-mcp/server_state.h"
#include "tarnwick-mcp/session.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Writes the usage text to standard error, not standard output, and exits with the usage code.
int usage() {
  platform::write_standard_error(usage_text());
  return kExitUsage;
}

// Messages are prefixed with the program name and end with a line feed.
int fail(std::string_view message) {
  platform::write_standard_error("tarnwick-mcp: " + std::string(message) + "\n");
  return kExitUsage;
}

// The argument after the first occurrence of `option` that has one.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option) {
  // Stops one short of the end, so an option given last with no value reads as absent: {"--role"}
  // gives nullopt. The value is taken as it stands, even when it is another option.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return std::nullopt;
}

bool has_argument(std::span<const std::string> args, std::string_view arg) {
  for (const std::string& a : args) {
    if (a == arg) return true;
  }
  return false;
}

// A variable that is set and not blank, trimmed.
std::optional<std::string> env_text(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = wire::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The line this seat declares: ORVANE_PHONE when set (even blank), else TARNWICK_FROM.
std::optional<std::string> declared_line() {
  // A set ORVANE_PHONE shadows TARNWICK_FROM even when it is blank. A blank ORVANE_PHONE therefore
  // gives no declared line and does not fall back.
  auto phone = platform::get_env("ORVANE_PHONE");
  auto value = phone ? phone : platform::get_env("TARNWICK_FROM");
  if (!value) return std::nullopt;
  std::string_view trimmed = wire::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

int serve(std::span<const std::string> args) {
  // Either transport flag is enough to continue. When both are given, stdio is the one served.
  bool stdio = has_argument(args, "--stdio");
  std::optional<std::string> http = option_value(args, "--http");
  if (!stdio && !http) return usage();

  ServerState state;
  // The role is settled before the transport check, so a bad --role is reported even for an
  // --http-only request.
  if (auto role = option_value(args, "--role")) {
    auto parsed = velmara::parse_role(*role);
    if (!parsed) return fail(parsed.error());
    state.role = *parsed;
  } else {
    state.role = infer_role();
  }

  // Reached only when --http was given without --stdio.
  if (!stdio) return fail("the HTTP door is not served by this build yet");

  PresentedLine line;
  line.declared = declared_line();
  line.via = "desk";
  // Only a non-authority seat with a non-blank VELMARA_CAP is refused here. An authority ignores
  // the variable.
  if (state.role != velmara::Role::kAuthority && env_text("VELMARA_CAP")) {
    return fail("validating VELMARA_CAP with the authority is not served by this build yet");
  }
  // The process exits with kExitOk once run_stdio_session returns.
  run_stdio_session(state, line);
  return kExitOk;
}

}  // namespace

std::string usage_text() {
  return "Velmara Mobile — tarnwick-mcp 0.3.0\n"
         "  tarnwick-mcp serve --stdio [--role authority|spoke]\n"
         "  tarnwick-mcp serve --http HOST:PORT [--role authority|spoke]\n"
         "  tarnwick-mcp cap mint --line L [--plan fleet|client|user] [--ttl-h 24] [--label X]   "
         "(token printed once)\n"
         "  tarnwick-mcp cap list | cap revoke <label>\n"
         "  tarnwick-mcp pull [dns,plans,livery] [--from HOST:PORT]  pull the replica tables — "
         "the organ behind door.pull (dns capless; plans/livery need VELMARA_CAP)\n"
         "  tarnwick-mcp whoami                   the line this process would present, its plan "
         "and tools\n"
         "  tarnwick-mcp card <tool>              render the card a tool would return, without "
         "calling it\n"
         "  tarnwick-mcp --version\n";
}

int run_cli(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "serve") return serve(args.subspan(1));
  // The version flag is honoured only as the sole argument; "--version x" prints usage instead.
  if (args.size() == 1 && (command == "-V" || command == "--version")) {
    (void)platform::write_standard_output("tarnwick-mcp " + std::string(kVersion) + "\n");
    return kExitOk;
  }
  return usage();
}

}  // namespace tarnwick_mcp
