#include "tarnwick-mcp/startup/cli.h"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chassis/environment.h"
#include "dnsx/role_inference.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/minting.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/authority/answer.h"
#include "tarnwick-mcp/door/door.h"
#include "tarnwick-mcp/frame/effective_plan.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/session/session.h"
#include "tarnwick-mcp/startup/whoami.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "tarnwick-mcp/tool/version.h"
#include "tarnwick/directory.h"
#include "tarnwick/phone.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

int usage() {
  platform::write_standard_error(usage_text());
  return kExitUsage;
}

// One line for the operator on standard error; never a token or other secret.
void note(std::string_view message) {
  platform::write_standard_error("tarnwick-mcp: " + std::string(message) + "\n");
}

int fail(std::string_view message) {
  note(message);
  return kExitUsage;
}

// A table's path as the operator finds it: relative to the chassis root when inside it.
std::string shown_path(const std::string& path) {
  const std::string root = chassis::chassis_root() + "/";
  return path.starts_with(root) ? path.substr(root.size()) : path;
}

// The argument after the first occurrence of `option` that has one.
std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::string_view option) {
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

// A value trimmed of surrounding white space; absent or blank gives nothing.
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = wire::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A variable that is set and not blank, trimmed.
std::optional<std::string> env_text(const std::string& name) {
  return non_blank(platform::get_env(name));
}

// The line this seat declares: ORVANE_PHONE when set (even blank), else TARNWICK_FROM.
std::optional<std::string> declared_line() {
  auto phone = platform::get_env("ORVANE_PHONE");
  return non_blank(phone ? phone : platform::get_env("TARNWICK_FROM"));
}

// The presented line of a seat declaring itself through the environment: looked up only where
// the directory is open; a directory that cannot be read leaves the line unresolved.
PresentedLine desk_line(const ServerState& state) {
  PresentedLine line;
  line.declared = declared_line();
  line.via = "desk";
  if (line.declared && state.directory) {
    auto found = tarnwick::resolve_line(*state.directory, *line.declared);
    if (found && *found) line.line = std::move(**found);
  }
  return line;
}

// The presented line of a stdio session: a spoke or hub holding a capability presents what the
// authority validated it as (or nothing, refused); every other seat declares itself.
PresentedLine stdio_line(const ServerState& state, const std::optional<std::string>& cap) {
  if (state.role == velmara::Role::kAuthority || !cap) return desk_line(state);
  auto identity = validate_with_authority(*cap);
  if (identity) return presented_line_of(*identity);
  // The session still runs, presenting no line; the operator learns why.
  platform::write_standard_error(
      "tarnwick-mcp: VELMARA_CAP not validated by the authority: " + identity.error() + "\n");
  PresentedLine refused;
  refused.via = "authority-refused";
  return refused;
}

// Connections beyond the door's busy workers wait here rather than being refused.
constexpr int kDoorBacklog = 512;

// Binds the address (a name is looked up) and serves the door on it for ever.
int serve_door_on(const ServerState& state, const std::string& address) {
  auto at = platform::resolve_address_text(address);
  if (!at) return fail("bind " + address + ": " + at.error().message);
  auto bound = platform::TcpListener::listen(*at, kDoorBacklog);
  if (!bound) return fail("bind " + address + ": " + bound.error().message);
  platform::write_standard_error("tarnwick-mcp: the door is open on " + address +
                                 " (POST / with a bearer capability; GET /health)\n");
  serve_door(state, *bound, DoorLimits{});
  return kExitOk;
}

// The start-up of `serve`; a spoke's pull thread, once started, is left in startup_pull.
int start_serving(std::span<const std::string> args, std::optional<StartupPull>& startup_pull) {
  bool stdio = has_argument(args, "--stdio");
  std::optional<std::string> http = option_value(args, "--http");
  if (!stdio && !http) return usage();

  velmara::Role role = velmara::Role::kSpoke;
  std::string why = "from --role";
  if (auto named = option_value(args, "--role")) {
    auto parsed = velmara::parse_role(*named);
    if (!parsed) return fail(parsed.error());
    role = *parsed;
  } else {
    dnsx::InferredRole inferred = dnsx::infer_role_with_reason();
    role = inferred.role;
    why = std::move(inferred.reason);
  }
  note("role " + std::string(velmara::role_name(role)) + ", " + why);
  note("chassis root " + chassis::chassis_root());
  std::vector<std::string> tables;
  auto opened = open_server_state(role, &tables);
  if (!opened) return fail(opened.error());
  for (const std::string& table : tables) note(table);
  // Read-only from here on: requests only read the state.
  const ServerState& state = *opened;
  // A server ended by a signal ends its mounted servers first, as it does when its input ends.
  // Set up before any other thread starts, so that no thread of ours takes the signal itself.
  std::weak_ptr<MountTable> mounts = state.mounts;
  if (auto handled = platform::handle_termination([mounts] {
        if (auto held = mounts.lock()) held->release_all();
      });
      !handled) {
    return fail("signals: " + handled.error().message);
  }

  // A spoke brings its replicas up to date once, beside whatever it serves.
  if (role == velmara::Role::kSpoke) {
    auto started = StartupPull::start();
    if (!started) return fail(started.error());
    startup_pull.emplace(std::move(*started));
  }

  if (!stdio) return serve_door_on(state, *http);

  std::optional<std::string> cap = env_text("VELMARA_CAP");
  run_stdio_session(state, stdio_line(state, cap), cap);
  return kExitOk;
}

int serve(std::span<const std::string> args) {
  std::optional<StartupPull> startup_pull;
  const int exit_code = start_serving(args, startup_pull);
  // A pull still waiting on the authority does not keep the process alive.
  return startup_pull ? startup_pull->leave(exit_code) : exit_code;
}

int pull(std::span<const std::string> args) {
  auto request = parse_pull_arguments(args);
  if (!request) return fail(request.error());
  PullReport report = pull_tables(request->tables, request->from);
  for (const std::string& line : report.lines) {
    (void)platform::write_standard_output(line + "\n");
  }
  return report.not_landed > 0 ? kExitFailedTable : kExitOk;
}

int whoami() {
  auto state = open_server_state(dnsx::infer_role());
  if (!state) return fail(state.error());
  PresentedLine line = desk_line(*state);
  (void)platform::write_standard_output(
      render_whoami(state->livery, line, effective_plan(state->role, line)));
  return kExitOk;
}

int card(std::string_view tool) {
  Livery livery = load_livery(chassis::chassis_root());
  std::string declared;
  if (auto phone = platform::get_env("ORVANE_PHONE")) declared = wire::trim(*phone);
  (void)platform::write_standard_output(render_preview(livery, tool, declared) + "\n");
  return kExitOk;
}

// The capability commands run on the authority only; the role is always inferred.
int cap_command(std::span<const std::string> args) {
  const std::string& verb = args[1];
  if (dnsx::infer_role() != velmara::Role::kAuthority) {
    if (verb == "mint") return fail("not on this plan: only the phonebook authority mints caps");
    if (verb == "list") return fail("not on this plan: caps are held by the phonebook authority");
    return fail("not on this plan: only the phonebook authority revokes caps");
  }
  auto state = open_server_state(velmara::Role::kAuthority);
  if (!state) return fail(state.error());
  if (verb == "mint") return cap_mint_command(args.subspan(2));
  if (verb == "list") return cap_list_command();
  return cap_revoke_command(args[2]);
}

}  // namespace

std::expected<ServerState, std::string> open_server_state(velmara::Role role,
                                                          std::vector<std::string>* tables_done) {
  ServerState state;
  state.role = role;
  std::vector<std::string> done;
  if (role == velmara::Role::kAuthority) {
    const std::string path = tarnwick::directory_path();
    const tarnwick::PhoneTables beside = tarnwick::phone_tables_beside(tarnwick::Directory{path});
    const std::string paths[] = {path,        beside.inbox, beside.cursors,
                                 beside.subs, beside.deleg, beside.mutes,
                                 beside.apps, beside.calls, beside.pickups};
    // Whether each was there before opening, which creates what is missing.
    for (const std::string& p : paths) {
      done.push_back((platform::path_exists(p) ? "opened " : "created ") + shown_path(p));
    }
    auto directory = tarnwick::open_directory(path);
    if (!directory) return std::unexpected(directory.error());
    auto tables = tarnwick::open_phone_tables(*directory);
    if (!tables) return std::unexpected(tables.error());
    state.directory = std::move(*directory);
    state.phone_tables = std::move(*tables);
  }
  const std::string livery = chassis::table_path("livery.qrm");
  done.push_back(platform::path_exists(livery) ? "opened " + shown_path(livery)
                                               : "no livery.qrm: the built-in livery");
  state.livery = load_livery(chassis::chassis_root());
  if (tables_done) *tables_done = std::move(done);
  return state;
}

std::string usage_text() {
  return "Velmara Mobile — tarnwick-mcp " + std::string(kVersion) +
         "\n"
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
  if (command == "pull") return pull(args.subspan(1));
  if (args.size() == 1) {
    if (command == "-V" || command == "--version") {
      (void)platform::write_standard_output("tarnwick-mcp " + std::string(kVersion) + "\n");
      return kExitOk;
    }
    if (command == "whoami") return whoami();
    return usage();
  }
  if (command == "cap" && args[1] == "mint") return cap_command(args);
  if (args.size() == 2 && command == "cap" && args[1] == "list") return cap_command(args);
  if (args.size() == 2 && command == "card") return card(args[1]);
  if (args.size() == 3 && command == "cap" && args[1] == "revoke") return cap_command(args);
  return usage();
}

}  // namespace tarnwick_mcp
