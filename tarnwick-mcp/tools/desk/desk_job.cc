// desk_job: a one-shot job filed with this chassis's resident desk.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chassis/run_program.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/desk/desk.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The program every desk exchange runs: resident_desk, poke and the job itself all go through
// ask_desk with this name.
constexpr std::string_view kDesk = "orvaned";
// The desk answers who it is and what it knows at once; only the job itself takes long.
constexpr double kDeskQuestionTimeoutS = 10;
// Added to the ceiling by job_wait_s: the default ceiling of 600 s gives a wait of 730 s.
constexpr double kJobGraceS = 130;
constexpr std::string_view kDefaultModel = "claude-sonnet-5";
// Used only when a job printed nothing on standard output; it caps how much of its standard error
// the card shows.
constexpr std::size_t kSilentJobErrorShown = 600;  // characters
// Sent as "hint" in the structured part of every desk_refusal.
constexpr std::string_view kHint = "relight the desk on the board orvaned";

// What a refusal of the desk knows of it.
struct DeskSeen {
  std::string desk = "resident";  // no desk was found
  // Set, with verbs, only when a banner parsed but lacked JOB; in every other refusal they stay
  // empty.
  std::optional<std::uint32_t> pid;
  std::vector<std::string> verbs;
};

// The failure's text is the plain message, and its structured JSON repeats that message with the
// desk, its pid (JSON null when unknown), its verbs and the hint, so a client can tell a desk it
// never found from one without JOB.
HandlerError desk_refusal(std::string text, const DeskSeen& seen) {
  wire::JsonValue verbs = wire::JsonValue::array();
  for (const std::string& verb : seen.verbs) verbs.push(verb);
  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("error", text)
      .add("desk", seen.desk)
      .add("desk_pid", seen.pid ? wire::JsonValue(std::uint64_t{*seen.pid}) : wire::JsonValue())
      .add("known_verbs", std::move(verbs))
      .add("hint", kHint);
  return failed(std::move(text), wire::json_write(structured));
}

// An output as text without its surrounding white space.
std::string trimmed_text(std::string_view bytes) {
  return std::string(wire::trim(wire::utf8_with_replacement(bytes)));
}

// Each run holds an OutsideDoor for exactly its own duration, and the empty braces add no
// environment; a run that cannot start or times out comes back as the runner's text.
std::expected<chassis::ProgramRun, std::string> ask_desk(std::span<const std::string> args,
                                                         std::optional<std::string_view> input,
                                                         double timeout_s) {
  OutsideDoor wait;
  return chassis::run_program(kDesk, args, input, {}, timeout_s);
}

// Success needs exit code 0 and non-blank trimmed output. A nonzero exit or blank output becomes
// "no resident desk: " plus the trimmed stderr. Either failure is refused with a default DeskSeen,
// so the refusal names the desk "resident".
std::expected<std::string, HandlerError> resident_desk() {
  const std::string args[] = {"--resident"};
  auto run = ask_desk(args, std::nullopt, kDeskQuestionTimeoutS);
  std::string error;
  if (!run) {
    error = std::move(run.error());
  } else {
    // A desk without a name cannot be asked for anything: as good as none.
    std::string name = run->exit_code == 0 ? trimmed_text(run->out) : std::string();
    if (!name.empty()) return name;
    error = "no resident desk: " + trimmed_text(run->err);
  }
  return std::unexpected(desk_refusal("resident desk is unreachable: " + error, DeskSeen{}));
}

// The desk's banner, when the desk answers and knows JOB.
std::expected<DeskBanner, HandlerError> poke(const std::string& desk) {
  // The exit code is not read; only the parsed stdout decides. Three refusals are possible: the
  // run fails, parse_desk_banner rejects the output, or JOB is missing.
  const std::string args[] = {"--name", desk, "--poke-verbs"};
  auto run = ask_desk(args, std::nullopt, kDeskQuestionTimeoutS);
  DeskSeen seen{.desk = desk};
  if (!run) {
    return std::unexpected(desk_refusal("desk " + desk + " is unreachable: " + run.error(), seen));
  }
  std::optional<DeskBanner> banner = parse_desk_banner(run->out);
  if (!banner) {
    return std::unexpected(desk_refusal("desk " + desk + " returned an invalid PING banner", seen));
  }
  // The match is exact and case-sensitive, so "job" would not count.
  if (std::ranges::find(banner->verbs, "JOB") == banner->verbs.end()) {
    seen.pid = banner->pid;
    seen.verbs = banner->verbs;
    return std::unexpected(desk_refusal(
        "desk " + desk + " pid " + std::to_string(banner->pid) + " does not know JOB", seen));
  }
  return *banner;
}

// The henchman's identity when none is asked for: "Ops Bot" becomes "ops-bot-henchman".
std::string default_identity(std::string_view caller) {
  std::string identity = wire::to_lower(caller);
  std::ranges::replace(identity, ' ', '-');
  return identity + "-henchman";
}

}  // namespace

// For example, a ceiling of 1 s, the floor that seconds_argument applies, gives a wait of 131 s.
double job_wait_s(double ceiling_s) { return ceiling_s + kJobGraceS; }

// The caller and the prompt are checked before any program runs. The desk is then located and
// poked before the job is filed, so a desk that lacks JOB is refused without receiving the prompt.
// The banner only gates the job; its value is not kept.
HandlerResult desk_job_tool(const ToolCall& call) {
  auto caller = presented_name(call);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string prompt = text_argument(call.arguments, "prompt");
  if (prompt.empty()) return std::unexpected(failed("a henchman needs a work order (prompt)"));
  std::string model = text_argument(call.arguments, "model");
  if (model.empty()) model = kDefaultModel;
  std::string as = text_argument(call.arguments, "as");
  if (as.empty()) as = default_identity(*caller);
  const double ceiling_s = seconds_argument(call.arguments, "ceiling_s", kDefaultCeilingS);
  const bool hands = flag_argument(call.arguments, "hands");
  const std::string cwd = text_argument(call.arguments, "cwd");

  auto desk = resident_desk();
  if (!desk) return std::unexpected(std::move(desk.error()));
  if (auto banner = poke(*desk); !banner) return std::unexpected(std::move(banner.error()));

  // The prompt travels on standard input, named by "--job -", so it never becomes an argument.
  std::vector<std::string> args = {"--name",  *desk,   "--job",     "-",
                                   "--model", model,   "--as",      as,
                                   "--who",   *caller, "--ceiling", wire::json_write(ceiling_s),
                                   "--wait"};
  if (hands) args.push_back("--hands");
  // The optional flags come after the fixed arguments and only when they are set.
  if (!cwd.empty()) args.insert(args.end(), {"--cwd", cwd});
  auto run = ask_desk(args, prompt, job_wait_s(ceiling_s));
  // Only a run that failed or timed out is a failure here; a nonzero exit still yields a card,
  // with the exit code in what_changed.
  if (!run) return std::unexpected(failed(std::move(run.error())));

  const std::string exit = "exit " + std::to_string(run->exit_code);
  CardAnswer card;
  card.body = trimmed_text(run->out);
  // A silent job reads, for example, "(no answer) exit 1" followed by the first 600 scalars of its
  // trimmed stderr.
  if (card.body.empty()) {
    card.body = "(no answer) " + exit + "\n" +
                std::string(wire::first_scalars(trimmed_text(run->err), kSilentJobErrorShown));
  }
  card.title = "COMMISSION";
  card.heading = card.title + std::string(kSeparator) + as + " on desk " + *desk +
                 std::string(kSeparator) + model + (hands ? " · hands" : "") +
                 std::string(kSeparator) + "for " + *caller;
  // jobs.qrm is named because the desk records the job there; this handler writes nothing.
  card.what_changed = exit + std::string(kSeparator) + "jobs.qrm";
  return card;
}

}  // namespace tarnwick_mcp
