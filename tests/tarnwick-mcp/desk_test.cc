// Desk jobs and the switchboard through the built server: a seat "Ops Bot" under the fleet plan,
// served by a hub (neither tool needs the directory) on a temporary chassis root whose crates.qrm
// names the stand-ins for the desk and the phone program. Each stand-in records how it was run
// and plays the step the test laid out (standin_play.h). Last, both over the door at once.
#include "tarnwick-mcp/tools/desk/desk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "chassis_fixture.h"
#include "door_process.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "seat.h"
#include "server_process.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tests/support/processes.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using Strings = std::vector<std::string>;

// The default banner the poke step prints: desk desk-7, pid 4242, verbs PING and JOB, which is
// enough for a job to be filed.
const std::string kBanner = R"({"desk":"desk-7","pid":4242,"verbs":["PING","JOB"]})";
// The hint member that each desk refusal's structured content ends with, kept as a JSON fragment
// to splice into expected text.
const std::string kHint = R"("hint":"relight the desk on the board orvaned")";

// Binary and truncating, so the file holds exactly these bytes. An empty string leaves an empty
// file, which is how release is created.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// These read an answer's structured fields as plain text.
std::string body_of(const Answer& a) { return text(cell(a.structured, "body")); }
std::string change_of(const Answer& a) { return text(cell(a.structured, "change")); }
std::string error_of(const Answer& a) { return text(cell(a.structured, "error")); }
// The witness is the answer text's last line. With no newline, rfind gives npos, npos + 1 wraps to
// 0, and the whole text is returned.
std::string witness_of(const Answer& a) { return a.text.substr(a.text.rfind('\n') + 1); }

// What a stand-in recorded, one object per run, in order.
std::vector<wire::JsonValue> runs_in(const std::string& record) {
  // A record that does not exist yet yields no runs. A line that does not parse fails the test and
  // is skipped.
  std::vector<wire::JsonValue> runs;
  std::ifstream in(record, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto run = wire::json_parse(line);
    EXPECT_TRUE(run.has_value()) << line;
    if (run) runs.push_back(std::move(*run));
  }
  return runs;
}

Strings args_of(const wire::JsonValue& run) {
  Strings args;
  const wire::JsonValue* array = wire::json_member(run, "args");
  // A sentinel that no expected command line equals, so a run without args fails the comparison
  // visibly instead of matching an empty list.
  if (array == nullptr || array->as_array() == nullptr) return {"<no args>"};
  for (const wire::JsonValue& arg : *array->as_array()) args.push_back(text(arg));
  return args;
}

std::vector<Strings> args_of(const std::vector<wire::JsonValue>& runs) {
  std::vector<Strings> all;
  for (const wire::JsonValue& run : runs) all.push_back(args_of(run));
  return all;
}

// Each desk_job first asks which desk is resident, then pokes that desk for its banner, and only
// then files the job.
const Strings kResident = {"--resident"};
const Strings kPoke = {"--name", "desk-7", "--poke-verbs"};

// The job's command line for Ops Bot on desk-7, with `tail` after the ceiling's value.
Strings job_line(const std::string& model, const std::string& as, Strings tail) {
  Strings line = {"--name", "desk-7", "--job", "-",     "--model",
                  model,    "--as",   as,      "--who", "Ops Bot"};
  line.insert(line.end(), tail.begin(), tail.end());
  return line;
}

class Desk : public ChassisTest {
 protected:
  void SetUp() override {
    ChassisTest::SetUp();
    ASSERT_TRUE(platform::make_directory(path("script")).has_value());
    write_text_rows(path("crates.qrm"), {"crate", "bin"},
                    {{"orvaned", ORVANED_STANDIN_BIN}, {"tarnwick", TARNWICK_STANDIN_BIN}});
    play("resident.out", "desk-7\n");
    play("poke.out", kBanner + "\n");
    play("job.out", "the answer\n");
  }
  void TearDown() override {
    // Every program the server started has ended and been reaped: none is left running or a
    // zombie.
    for (const char* record : {"orvaned.record", "tarnwick.record"}) {
      for (const wire::JsonValue& run : runs_in(path(record))) {
        // A run without a pid gives 0. eventually() retries until process_stat finds no such
        // process, meaning it ended and was reaped, not left a zombie.
        const int pid = static_cast<int>(cell(run, "pid").as_number().value_or(0));
        EXPECT_TRUE(eventually([&] { return !test_support::process_stat(pid).has_value(); }))
            << record << " pid " << pid;
      }
    }
    // The tables the server wrote must still pass the qrm binary's own check.
    expect_tables_verify(root(), QRM_BIN);
    ChassisTest::TearDown();
  }

  // Lays out what a stand-in's step does: "{step}.out", "{step}.err", "{step}.exit",
  // "{step}.hold".
  void play(const std::string& file, const std::string& bytes) {
    // Overwrites a step's file in place, so a test can change the script between calls on the same
    // seat.
    write_file(path("script/" + file), bytes);
  }
  std::vector<wire::JsonValue> desk_runs() const { return runs_in(path("orvaned.record")); }
  std::vector<wire::JsonValue> phone_runs() const { return runs_in(path("tarnwick.record")); }

  Env standin_env() const {
    return {{"ORVANED_STANDIN_RECORD", path("orvaned.record")},
            {"ORVANED_STANDIN_SCRIPT", path("script")},
            {"TARNWICK_STANDIN_RECORD", path("tarnwick.record")},
            {"TARNWICK_STANDIN_SCRIPT", path("script")}};
  }
  Seat seat(const std::string& phone = "Ops Bot") {
    // A seat declared as phone on the fleet plan, served by a hub.
    return Seat(root(), phone, "fleet", standin_env(), "hub");
  }
  // The recorded cwd is compared in canonical form, since the root's own path may not be
  // canonical.
  std::string canonical_root() const { return platform::canonical_path(root()).value(); }
};

// ---- desk_job -----------------------------------------------------------------------------

TEST_F(Desk, JobRunsOnTheResidentDeskWithTheCommandLineAsked) {
  struct Case {
    std::string arguments;
    Strings job;
    std::string heading;
  };
  const std::string prompt = R"("prompt":"  sweep the yard\nthen report  ")";
  // Each case maps arguments to a command line. Defaults are model claude-sonnet-5, the as-name
  // from the caller ("Ops Bot" → ops-bot-henchman), and ceiling 600. --wait is always present;
  // --hands and --cwd appear only when given, and here the string "true" also adds --hands.
  // ceiling_s 2.5 passes as written, 0.2 rises to 1, and the string "30" falls back to 600.
  const Case cases[] = {
      {"{" + prompt + "}",
       job_line("claude-sonnet-5", "ops-bot-henchman", {"--ceiling", "600", "--wait"}),
       "COMMISSION · ops-bot-henchman on desk desk-7 · claude-sonnet-5 · for Ops Bot"},
      {"{" + prompt +
           R"(,"model":"claude-opus-5","as":"scout","ceiling_s":30,"hands":true,"cwd":"/srv/x"})",
       job_line("claude-opus-5", "scout",
                {"--ceiling", "30", "--wait", "--hands", "--cwd", "/srv/x"}),
       "COMMISSION · scout on desk desk-7 · claude-opus-5 · hands · for Ops Bot"},
      // Below 1 counts as 1; a number in a string is no number; a blank text is not given.
      {"{" + prompt + R"(,"ceiling_s":0.2,"hands":"true","as":"  ","model":""})",
       job_line("claude-sonnet-5", "ops-bot-henchman", {"--ceiling", "1", "--wait", "--hands"}),
       "COMMISSION · ops-bot-henchman on desk desk-7 · claude-sonnet-5 · hands · for Ops Bot"},
      {"{" + prompt + R"(,"ceiling_s":"30","hands":false,"cwd":" ","as":7})",
       job_line("claude-sonnet-5", "ops-bot-henchman", {"--ceiling", "600", "--wait"}),
       "COMMISSION · ops-bot-henchman on desk desk-7 · claude-sonnet-5 · for Ops Bot"},
      {"{" + prompt + R"(,"ceiling_s":2.5})",
       job_line("claude-sonnet-5", "ops-bot-henchman", {"--ceiling", "2.5", "--wait"}),
       "COMMISSION · ops-bot-henchman on desk desk-7 · claude-sonnet-5 · for Ops Bot"},
  };
  // One seat serves every case, so desk runs accumulate in one record; seen marks where the
  // current call's runs start.
  Seat ops = seat();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Answer a = ops.call("desk_job", c.arguments);
    EXPECT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(line_starting(a.text, "COMMISSION"), c.heading);
    EXPECT_EQ(body_of(a), "the answer");
    EXPECT_EQ(change_of(a), "exit 0 · jobs.qrm");
    EXPECT_TRUE(witness_of(a).ends_with(" · exit 0 · jobs.qrm")) << witness_of(a);

    // Three runs of the desk, in order, in the chassis root; only the job reads the prompt.
    const std::vector<wire::JsonValue> runs = desk_runs();
    // Exactly three new runs per call: resident, poke, job.
    ASSERT_EQ(runs.size(), seen + 3);
    EXPECT_EQ(args_of(runs[seen]), kResident);
    EXPECT_EQ(args_of(runs[seen + 1]), kPoke);
    EXPECT_EQ(args_of(runs[seen + 2]), c.job);
    // The prompt reaches the job trimmed at both ends, with its inner newline kept. The two
    // preliminary runs get empty input.
    const std::string stdins[] = {"", "", "sweep the yard\nthen report"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(text(cell(runs[seen + i], "stdin")), stdins[i]) << i;
      EXPECT_EQ(text(cell(runs[seen + i], "cwd")), canonical_root()) << i;
    }
    seen = runs.size();
  }
}

// A non-blank stdout, trimmed, is the body whatever the exit code. Otherwise the body is "(no
// answer) exit N", a newline, and the trimmed error output cut to 1200 bytes. 700 "é" are 1400
// bytes, so 600 remain. The change always names the exit code and jobs.qrm.
TEST_F(Desk, TheJobsAnswerIsItsOutputOrElseItsExitCodeAndErrorOutput) {
  std::string long_error;
  for (int i = 0; i < 700; ++i) long_error += "é";
  struct Case {
    std::string out, err, exit;
    std::string body;
    std::string change;
  };
  const Case cases[] = {
      {"", "boom", "3", "(no answer) exit 3\nboom", "exit 3 · jobs.qrm"},
      {" \n\t", "  boom  \n", "3", "(no answer) exit 3\nboom", "exit 3 · jobs.qrm"},
      {"", "", "0", "(no answer) exit 0\n", "exit 0 · jobs.qrm"},
      {"", "\n" + long_error, "1", "(no answer) exit 1\n" + long_error.substr(0, 1200),
       "exit 1 · jobs.qrm"},
      // Output is the answer, whatever the exit code; its error output is not shown.
      {"  done \r\n", "warning", "5", "done", "exit 5 · jobs.qrm"},
  };
  Seat ops = seat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    play("job.out", c.out);
    play("job.err", c.err);
    play("job.exit", c.exit);
    const Answer a = ops.call("desk_job", R"({"prompt":"go"})");
    EXPECT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(body_of(a), c.body);
    EXPECT_EQ(change_of(a), c.change);
  }
}

// Each refusal says how far the desk got. Before a banner is read, desk_pid is null and
// known_verbs is empty. The desk is called "resident" until one is named.
TEST_F(Desk, RefusalsOfTheDeskSayWhatIsKnownOfIt) {
  struct Case {
    std::string name;
    std::string step;  // the script files laid out for it
    std::vector<std::pair<std::string, std::string>> files;
    std::string structured;
  };
  const std::string unknown = R"(,"desk_pid":null,"known_verbs":[],)" + kHint + "}";
  const std::string invalid =
      R"({"error":"desk desk-7 returned an invalid PING banner","desk":"desk-7")" + unknown;
  const Case cases[] = {
      {"no resident desk",
       "resident",
       {{"resident.out", "desk-7\n"}, {"resident.err", "  nothing lit\n"}, {"resident.exit", "1"}},
       R"({"error":"resident desk is unreachable: no resident desk: nothing lit","desk":"resident")" +
           unknown},
      {"a resident desk without a name",
       "resident",
       {{"resident.out", " \n"}},
       R"({"error":"resident desk is unreachable: no resident desk: ","desk":"resident")" +
           unknown},
      {"not JSON", "poke", {{"poke.out", "PONG JOB\n"}}, invalid},
      {"a second line", "poke", {{"poke.out", kBanner + "\nready\n"}}, invalid},
      {"text after the object", "poke", {{"poke.out", kBanner + " {}"}}, invalid},
      {"a pid in a string", "poke", {{"poke.out", R"({"pid":"4242","verbs":["JOB"]})"}}, invalid},
      {"a fractional pid", "poke", {{"poke.out", R"({"pid":42.5,"verbs":["JOB"]})"}}, invalid},
      {"a negative pid", "poke", {{"poke.out", R"({"pid":-1,"verbs":["JOB"]})"}}, invalid},
      {"no verbs", "poke", {{"poke.out", R"({"pid":4242})"}}, invalid},
      {"a verb not a string", "poke", {{"poke.out", R"({"pid":4242,"verbs":["JOB",7]})"}}, invalid},
      {"an array", "poke", {{"poke.out", R"([{"pid":4242,"verbs":["JOB"]}])"}}, invalid},
      {"no JOB",
       "poke",
       {{"poke.out", R"({"desk":"other","pid":77,"verbs":["PING","job"]})"}},
       R"({"error":"desk desk-7 pid 77 does not know JOB","desk":"desk-7","desk_pid":77,)"
       R"("known_verbs":["PING","job"],)" +
           kHint + "}"},
  };
  // After each case the scripts are reset to a working resident and banner, so the next case fails
  // only at its own step.
  Seat ops = seat();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, bytes] : c.files) play(file, bytes);
    const Answer a = ops.call("desk_job", R"({"prompt":"go"})");
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(wire::json_write(a.structured), c.structured);
    // The error also appears as a line of its own in the answer text.
    EXPECT_NE(a.text.find("\n" + error_of(a) + "\n"), std::string::npos) << a.text;
    // The desk is asked nothing after the step that failed: no job is filed.
    const std::vector<Strings> runs = args_of(desk_runs());
    const Strings expected_last = c.step == "resident" ? kResident : kPoke;
    ASSERT_GT(runs.size(), seen);
    EXPECT_EQ(runs.back(), expected_last);
    // A resident failure stops after one run and a banner failure after two, so no job is filed in
    // either.
    EXPECT_EQ(runs.size() - seen, c.step == "resident" ? 1u : 2u);
    seen = runs.size();
    play("resident.out", "desk-7\n");
    play("resident.err", "");
    play("resident.exit", "0");
    play("poke.out", kBanner);
  }
}

TEST_F(Desk, ADeskThatDoesNotAnswerItsPokeIsUnreachable) {
  // The poke step holds until the file named in poke.hold exists. The server gives up after 10 s
  // and reports desk-7 unreachable, with no pid.
  play("poke.hold", path("release"));
  Seat ops = seat();
  const Answer a = ops.call("desk_job", R"({"prompt":"go"})");
  EXPECT_EQ(
      wire::json_write(a.structured),
      "{\"error\":\"desk desk-7 is unreachable: no answer within 10s (the child keeps running "
      "under its own ceiling)\",\"desk\":\"desk-7\",\"desk_pid\":null,\"known_verbs\":[]," +
          kHint + "}");
  // The desk still holds, as the server's child; once let go it ends and is reaped (TearDown).
  const std::vector<wire::JsonValue> runs = desk_runs();
  ASSERT_EQ(runs.size(), 2u);
  const auto held = test_support::process_stat(static_cast<int>(*cell(runs[1], "pid").as_number()));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->parent, ops.pid());
  write_file(path("release"), "");
}

TEST_F(Desk, AWorkOrderIsRequiredBeforeTheDeskIsAsked) {
  Seat ops = seat();
  // A missing, blank or non-string prompt is refused before the desk program is run at all.
  for (const char* arguments : {"{}", R"({"prompt":"  \n "})", R"({"prompt":["go"]})"}) {
    SCOPED_TRACE(arguments);
    const Answer a = ops.call("desk_job", arguments);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a), "a henchman needs a work order (prompt)");
  }
  EXPECT_TRUE(desk_runs().empty());
}

// ---- phone_ask ----------------------------------------------------------------------------

TEST_F(Desk, AskRunsTheSwitchboardAsTheCallerAndCarriesTheAnswersReceipt) {
  const std::string out = "\n  two chores are due: bins, hens  \n";
  play("ask.out", out);
  // Declared with blanks around it: the server trims it, and the program sees the trimmed name
  // only if the server set both variables itself.
  Seat ops = seat("  Ops Bot  ");
  const Answer a =
      ops.call("phone_ask", R"({"business":" chores ","question":"what is due? --all"})");
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(line_starting(a.text, "STANDARD"), "STANDARD · chores · asked by Ops Bot");
  EXPECT_EQ(body_of(a), "two chores are due: bins, hens");
  EXPECT_EQ(change_of(a), "answered through the desk, texted to you");
  // The receipt hashes the raw output, leading newline and blanks included, not the trimmed body.
  EXPECT_TRUE(witness_of(a).ends_with(" · answered through the desk, texted to you · ◇" +
                                      qrm::sha256_hex(out).substr(0, 12)))
      << witness_of(a);

  const std::vector<wire::JsonValue> runs = phone_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Command line: ask, the caller, the business, the question.
  EXPECT_EQ(args_of(runs[0]), (Strings{"ask", "Ops Bot", "chores", "what is due? --all"}));
  EXPECT_EQ(text(cell(runs[0], "TARNWICK_FROM")), "Ops Bot");
  EXPECT_EQ(text(cell(runs[0], "ORVANE_PHONE")), "Ops Bot");
  EXPECT_EQ(text(cell(runs[0], "stdin")), "");
  EXPECT_EQ(text(cell(runs[0], "cwd")), canonical_root());
}

TEST_F(Desk, AskRefusals) {
  struct Case {
    std::string arguments;
    std::string error;
    bool runs;  // whether the switchboard was asked
  };
  // A missing, blank or non-string business or question is refused without running the program. A
  // run that exits 4 is refused under REFUSÉ with the business and the trimmed error output; its
  // partial stdout is dropped.
  const Case cases[] = {
      {R"({"business":"chores","question":""})", "business and question required", false},
      {R"({"business":"chores","question":"  "})", "business and question required", false},
      {R"({"question":"what?"})", "business and question required", false},
      {R"({"business":"chores","question":3})", "business and question required", false},
      {R"({"business":"chores","question":"what?"})", "REFUSÉ · chores\nclosed today", true},
  };
  play("ask.out", "partial answer");
  play("ask.err", "\n closed today \n");
  play("ask.exit", "4");
  Seat ops = seat();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Answer a = ops.call("phone_ask", c.arguments);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a), c.error);
    EXPECT_EQ(phone_runs().size(), seen + (c.runs ? 1 : 0));
    seen = phone_runs().size();
  }
}

// ---- both ---------------------------------------------------------------------------------

TEST_F(Desk, AProgramMissingFromTheChassisIsNotThisChassis) {
  // Without crates.qrm each program is looked for at root/bin/<name>, where it is absent, so both
  // tools report "not this chassis". For desk_job this happens at the resident step.
  std::filesystem::remove(path("crates.qrm"));
  Seat ops = seat();
  const Answer job = ops.call("desk_job", R"({"prompt":"go"})");
  EXPECT_EQ(wire::json_write(job.structured),
            R"({"error":"resident desk is unreachable: not this chassis: orvaned backing is )"
            R"(absent at )" +
                root() + R"(/bin/orvaned","desk":"resident","desk_pid":null,"known_verbs":[],)" +
                kHint + "}");
  const Answer ask = ops.call("phone_ask", R"({"business":"chores","question":"what?"})");
  EXPECT_TRUE(ask.is_error);
  EXPECT_EQ(error_of(ask),
            "not this chassis: tarnwick backing is absent at " + root() + "/bin/tarnwick");
}

TEST_F(Desk, WithoutAPresentedLineNothingIsRun) {
  // A blank phone gives no presented line, so both tools refuse before running anything.
  Seat nobody = seat("");
  const std::pair<const char*, const char*> calls[] = {
      {"desk_job", R"({"prompt":"go"})"},
      {"phone_ask", R"({"business":"chores","question":"what?"})"}};
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    const Answer a = nobody.call(tool, arguments);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a), "no presented line capability");
  }
  EXPECT_TRUE(desk_runs().empty());
  EXPECT_TRUE(phone_runs().empty());
}

// ---- the pieces ---------------------------------------------------------------------------

TEST(DeskBanner, OneJsonObjectWithAWholePidAndStringVerbs) {
  struct Case {
    std::string out;
    std::optional<std::uint32_t> pid;  // nullopt: no banner
    Strings verbs;
  };
  // parse_desk_banner accepts one JSON object, with white space around it allowed and extra
  // members ignored. pid must be a whole number from 0 to 4294967295, the uint32_t range; verbs
  // must be an array of strings. Anything else, including trailing text, yields no banner.
  const Case cases[] = {
      {kBanner, 4242, {"PING", "JOB"}},
      {"\r\n  " + kBanner + " \r\n", 4242, {"PING", "JOB"}},
      {R"({"verbs":[],"pid":0,"extra":{"a":"}]"}})", 0, {}},
      {R"({"pid":4294967295,"verbs":["JOB"]})", 4294967295u, {"JOB"}},
      {R"({"pid":4294967296,"verbs":["JOB"]})", std::nullopt, {}},
      {R"({"pid":1e999,"verbs":["JOB"]})", std::nullopt, {}},
      {R"({"pid":null,"verbs":["JOB"]})", std::nullopt, {}},
      {R"({"pid":1,"verbs":"JOB"})", std::nullopt, {}},
      {R"({"pid":1,"verbs":["JOB"])", std::nullopt, {}},
      {R"({"pid":1,"verbs":["JOB"]}})", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"null", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::optional<DeskBanner> banner = parse_desk_banner(c.out);
    ASSERT_EQ(banner.has_value(), c.pid.has_value());
    if (!banner) continue;
    EXPECT_EQ(banner->pid, *c.pid);
    EXPECT_EQ(banner->verbs, c.verbs);
  }
}

TEST(DeskJobWait, TheCeilingAsReadPlusTheDesksGrace) {
  // job_wait_s adds 130 s of grace to the ceiling as seconds_argument reads it. 30 → 160; missing
  // → 600 → 730; 0.2 and −5 rise to 1 → 131; the string "30" and the out-of-range 1e999 fall back
  // to 600 → 730.
  const std::pair<const char*, double> cases[] = {
      {R"({"ceiling_s":30})", 160},  {R"({})", 730},
      {R"({"ceiling_s":0.2})", 131}, {R"({"ceiling_s":"30"})", 730},
      {R"({"ceiling_s":-5})", 131},  {R"({"ceiling_s":1e999})", 730},
  };
  for (const auto& [arguments, wait] : cases) {
    SCOPED_TRACE(arguments);
    auto parsed = wire::json_parse(arguments);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(job_wait_s(seconds_argument(*parsed, "ceiling_s", kDefaultCeilingS)), wait);
  }
}

// ---- over the door ------------------------------------------------------------------------

std::string tool_call(const std::string& tool, const std::string& arguments) {
  // A JSON-RPC tools/call with id 1. arguments is spliced in raw, so it must already be JSON.
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// The structured content of a door's tools/call response.
wire::JsonValue structured_of(const std::string& response) {
  // Takes the response's HTTP body, parses it, and descends to result.structuredContent. A missing
  // level fails the test and yields a default JsonValue.
  auto reply = wire::json_parse(tarnwick_mcp::testing::body_of(response));
  const wire::JsonValue* result = reply ? wire::json_member(*reply, "result") : nullptr;
  const wire::JsonValue* structured =
      result ? wire::json_member(*result, "structuredContent") : nullptr;
  EXPECT_NE(structured, nullptr) << response;
  return structured ? *structured : wire::JsonValue();
}

// Over the door, a desk job held on its desk must not block another client's phone_text. Two
// capabilities for alice carry one request each, and the job is released only after the text has
// been answered.
TEST_F(Desk, ASlowDeskJobOverTheDoorDoesNotDelayAnotherClientsPhoneText) {
  enroll(root(), "alice");
  const std::string job_token = add_capability("vm_desk_job", "desk-job", "alice", "fleet");
  const std::string text_token = add_capability("vm_desk_text", "desk-text", "alice", "fleet");
  play("job.hold", path("release"));
  DoorProcess door(root(), "authority", standin_env());

  // The job request runs on its own thread and blocks until its desk is released.
  auto job = std::async(std::launch::async, [&] {
    return round_trip(door.port(),
                      post(tool_call("desk_job", R"({"prompt":"go"})"), bearer(job_token)));
  });
  // The job is running (its desk recorded it) and holds until the test lets it go.
  ASSERT_TRUE(eventually([&] { return desk_runs().size() == 3; }));

  // Sent once the desk has recorded all three runs, so the job is in progress.
  const std::string texted = round_trip(
      door.port(),
      post(tool_call("phone_text", R"({"to":"alice","body":"still there?"})"), bearer(text_token)));
  // A change starting "seq " shows the text was accepted and numbered.
  EXPECT_TRUE(text(cell(structured_of(texted), "change")).starts_with("seq ")) << texted;
  // Answered while the desk job still waits on its desk.
  EXPECT_EQ(job.wait_for(0s), std::future_status::timeout);

  write_file(path("release"), "");
  // Once released, the job must finish within kSafety.
  ASSERT_EQ(job.wait_for(kSafety), std::future_status::ready);
  const wire::JsonValue answered = structured_of(job.get());
  EXPECT_EQ(text(cell(answered, "body")), "the answer");
  EXPECT_EQ(text(cell(answered, "change")), "exit 0 · jobs.qrm");
  // After the answer, the door is left with no child processes.
  EXPECT_TRUE(eventually([&] { return test_support::children_of(door.pid()).empty(); }));
}

}  // namespace
}  // namespace tarnwick_mcp::testing
