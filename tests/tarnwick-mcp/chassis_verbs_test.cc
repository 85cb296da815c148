// The chassis verbs through the built server: one seat, alice under the fleet plan, served by a
// hub (the verbs need no directory) on a temporary chassis root; programs run by chassis_run,
// the census through a stand-in harrow, and the reachability and chart tables laid out by the
// test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/table.h"
#include "seat.h"
#include "server_process.h"
#include "tests/support/child_environment.h"
#include "tests/support/processes.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// The tail of every chassis_run time-out error;
// RunLeavesAChildPastItsTimeOutRunningAndReapsItWhenItEnds expects "no answer within Ns" followed
// by it.
const std::string kRunTimeOut = " (the child keeps running under its own ceiling)";

// Each reads one member of the answer's structured content as text, so a missing member or a value
// that is not text shows up as a marker in the failing expectation instead of as an empty string.
std::string body_of(const Answer& a) { return text(cell(a.structured, "body")); }
std::string change_of(const Answer& a) { return text(cell(a.structured, "change")); }
std::string error_of(const Answer& a) { return text(cell(a.structured, "error")); }

// The card's nth line (0: the header, 1: the heading).
std::string card_line(const Answer& a, std::size_t n) {
  // Skips n line feeds. For "H\nHead\nBody" with n=1, the first '\n' is at 1, at becomes 2, and
  // the text up to the next '\n' is "Head". With fewer lines, at becomes npos and the result is
  // empty. The last line, which has no line feed, runs to the end because substr clamps the
  // oversized length.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at != std::string::npos; ++i) {
    at = a.text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return a.text.substr(at, a.text.find('\n', at) - at);
}

// A chassis_run body with its duration written as N: "rc 0 · N ms\n...".
std::string with_duration_hidden(std::string body) {
  // Only the digits between the first " · " and the first " ms\n" are replaced, so "rc 0 · 12
  // ms\nx" becomes "rc 0 · N ms\nx". A body of any other shape, such as one with no " ms\n" or a
  // non-digit in that span, comes back unchanged, so the comparison fails visibly.
  const std::string dot = " · ";
  const std::size_t from = body.find(dot);
  const std::size_t to = body.find(" ms\n");
  if (from == std::string::npos || to == std::string::npos || to < from + dot.size()) return body;
  const std::string digits = body.substr(from + dot.size(), to - from - dot.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return body;
  return body.replace(from + dot.size(), digits.size(), "N");
}

// Quotes text as a JSON string so that paths such as the temporary root can be spliced into
// argument objects.
std::string json_text(std::string_view text) { return wire::quote_json_text(text); }

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes exactly as given, and an existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The pid a shell wrote into path once it is there whole.
int pid_written(const std::string& path) {
  // The shell writes the pid with echo, so a trailing line feed means the whole number is in the
  // file. Reading earlier could catch it half written. If eventually gives up, atoi of the empty
  // text gives 0.
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = platform::read_text_file(path).value_or("");
    return text.ends_with('\n');
  })) << path;
  return std::atoi(text.c_str());
}

// The table's root as the tools report it.
std::string root_of(const std::string& path) {
  // Unqualified calls in this file find this function before the fixture's function of the same
  // name. Unlike that one, it fails the test when the table cannot be opened or digested.
  auto table = qrm::open_table(path);
  EXPECT_TRUE(table.has_value()) << path;
  if (!table) return {};
  auto digest = qrm::table_digest(*table);
  EXPECT_TRUE(digest.has_value()) << path;
  return digest ? qrm::address_hex(digest->digest) : std::string();
}

class ChassisVerbs : public ChassisTest {
 protected:
  // Verification runs before the base TearDown restores the environment, while root() still names
  // the temporary root. Each .qrm file left there, whether the server or the test wrote it, goes
  // through the tool at QRM_BIN.
  void TearDown() override {
    // Every table the server and the test wrote passes the operator's full check.
    expect_tables_verify(root(), QRM_BIN);
    ChassisTest::TearDown();
  }

  // Names HARROW_STANDIN_BIN as the harrow crate. Without this row the server looks for harrow
  // under the root's bin directory, as SeatsFailsWithTheCensusErrorOrItsAbsence shows.
  void register_harrow() {
    write_text_rows(path("crates.qrm"), {"crate", "bin"}, {{"harrow", HARROW_STANDIN_BIN}});
  }

  // Alice's seat, with `extra` in the server's environment.
  Seat seat(const Env& extra = {}) { return Seat(root(), "alice", "fleet", extra, "hub"); }

  // The chassis name the server is expected to show in headings and to match against table rows.
  const std::string here_ = chassis::chassis_name();
};

// ---- chassis_run --------------------------------------------------------------------------

TEST_F(ChassisVerbs, RunAnswersExitCodeAndBothOutputs) {
  Seat alice = seat();
  struct Case {
    std::string arguments;
    std::string command;  // as the heading shows it
    std::string body;
    std::string change;
  };
  // 137 is 128 plus signal 9, the code shown for a child ended by kill -9. A command with no args
  // still gets a trailing space in the heading ("true ").
  const Case cases[] = {
      {R"({"cmd":"/bin/sh","args":["-c","printf out; printf err >&2; exit 3"]})",
       "/bin/sh -c printf out; printf err >&2; exit 3", "rc 3 · N ms\nout\n--- stderr\nerr",
       "rc 3"},
      // Found on PATH; ended by a signal.
      {R"({"cmd":"sh","args":["-c","kill -9 $$"]})", "sh -c kill -9 $$", "rc 137 · N ms\n",
       "rc 137"},
      {R"({"cmd":"true"})", "true ", "rc 0 · N ms\n", "rc 0"},
      // Standard error of white space only shows no section.
      {R"({"cmd":"sh","args":["-c","echo x; printf ' \\n\\t ' >&2"]})",
       "sh -c echo x; printf ' \\n\\t ' >&2", "rc 0 · N ms\nx\n", "rc 0"},
      // Arguments are passed as they are, one by one; a non-string as its JSON text.
      {R"({"cmd":"/bin/echo","args":["a  b","*",7,true]})", "/bin/echo a  b * 7 true",
       "rc 0 · N ms\na  b * 7 true\n", "rc 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Answer a = alice.call("chassis_run", c.arguments);
    EXPECT_FALSE(a.is_error);
    EXPECT_EQ(card_line(a, 1), "EXÉCUTION · " + here_ + " · " + c.command + " · by alice");
    EXPECT_EQ(with_duration_hidden(body_of(a)), c.body);
    EXPECT_EQ(change_of(a), c.change);
    EXPECT_TRUE(a.text.ends_with(" · " + c.change)) << a.text;
  }
}

TEST_F(ChassisVerbs, RunShowsTheFirstCharactersOfEachOutput) {
  // Characters, not bytes: two-byte letters, and an invalid byte that counts as one.
  std::string out = "\xff";
  for (int i = 0; i < 69999; ++i) out += "é";
  std::string err;
  for (int i = 0; i < 25000; ++i) err += "ü";
  write_file(path("out.bin"), out);
  write_file(path("err.bin"), err);

  Seat alice = seat();
  // The script's relative file names resolve only because cwd is set to the root.
  const Answer a = alice.call("chassis_run",
                              R"({"cmd":"sh","args":["-c","cat out.bin; cat err.bin >&2"],"cwd":)" +
                                  json_text(root()) + "}");
  // out holds 70000 characters: one invalid byte plus 69999 two-byte letters. The answer keeps the
  // first 60000: the invalid byte shown as these three bytes, then 59999 letters. Standard error
  // keeps 20000 of its 25000 letters. A cut by bytes would split a letter.
  std::string shown_out = "\xEF\xBF\xBD";
  for (int i = 0; i < 59999; ++i) shown_out += "é";
  std::string shown_err;
  for (int i = 0; i < 20000; ++i) shown_err += "ü";
  EXPECT_TRUE(with_duration_hidden(body_of(a)) ==
              "rc 0 · N ms\n" + shown_out + "\n--- stderr\n" + shown_err)
      << "body of " << body_of(a).size() << " bytes";
}

TEST_F(ChassisVerbs, RunStartsWhereAskedOrWhereTheServerIsAndReportsWhatCannotStart) {
  Seat alice = seat();
  // pwd -P prints the physical directory, so both expectations canonicalise their paths. Without
  // cwd, the child starts in the directory the test itself reports as current.
  const std::string pwd = R"("cmd":"sh","args":["-c","pwd -P"])";
  EXPECT_EQ(with_duration_hidden(body_of(
                alice.call("chassis_run", "{" + pwd + R"(,"cwd":)" + json_text(root()) + "}"))),
            "rc 0 · N ms\n" + platform::canonical_path(root()).value() + "\n");
  EXPECT_EQ(with_duration_hidden(body_of(alice.call("chassis_run", "{" + pwd + "}"))),
            "rc 0 · N ms\n" +
                platform::canonical_path(platform::current_directory().value()).value() + "\n");

  // A missing working directory is reported under the command's name ("spawn sh") rather than the
  // directory's. An empty cmd and an absent cmd both give "cmd required".
  const std::pair<std::string, std::string> refused[] = {
      {R"({"cmd":"no-such-program-here"})",
       "spawn no-such-program-here: No such file or directory"},
      {R"({"cmd":)" + json_text(root() + "/absent") + "}",
       "spawn " + root() + "/absent: No such file or directory"},
      {"{" + pwd + R"(,"cwd":)" + json_text(root() + "/nowhere") + "}",
       "spawn sh: No such file or directory"},
      {R"({"cmd":""})", "cmd required"},
      {R"({"args":["x"]})", "cmd required"},
  };
  for (const auto& [arguments, error] : refused) {
    SCOPED_TRACE(arguments);
    const Answer a = alice.call("chassis_run", arguments);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a), error);
  }
}

TEST_F(ChassisVerbs, RunLeavesAChildPastItsTimeOutRunningAndReapsItWhenItEnds) {
  Seat alice = seat();
  alice.call("chassis_run", R"({"cmd":"true"})");
  // The baseline is taken after a first run, so anything the server sets up once for chassis_run
  // is already counted.
  const std::size_t threads = test_support::thread_count(alice.pid());
  const std::size_t descriptors = test_support::descriptor_count(alice.pid());

  // Below 1 second waits 1; a fraction above it is kept.
  const std::pair<const char*, std::string> cases[] = {{"0.2", "1"}, {"1.5", "1.5"}};
  for (const auto& [timeout, shown] : cases) {
    SCOPED_TRACE(timeout);
    const std::string pid_file = path(std::string("pid-") + timeout);
    const std::string go = path(std::string("go-") + timeout);
    // The script records its pid, then loops until the go file exists. It therefore outlives the
    // time-out, and the test decides when it ends.
    const std::string script =
        "echo $$ > '" + pid_file + "'; while [ ! -e '" + go + "' ]; do sleep 0.02; done";
    const std::int64_t start = platform::monotonic_us();
    const Answer a =
        alice.call("chassis_run", R"({"cmd":"/bin/sh","args":["-c",)" + json_text(script) +
                                      R"(],"timeout_s":)" + timeout + "}");
    EXPECT_GE(platform::monotonic_us() - start, 1'000'000);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a), "no answer within " + shown + "s" + kRunTimeOut);

    // Still running, as the server's child; once it ends the server reaps it (a zombie would
    // keep its /proc entry as long as the server lives).
    const int pid = pid_written(pid_file);
    // A state other than Z and the server as parent show the child still runs and was not
    // reparented.
    const auto running = test_support::process_stat(pid);
    ASSERT_TRUE(running.has_value());
    EXPECT_NE(running->state, 'Z');
    EXPECT_EQ(running->parent, alice.pid());
    // Creating the go file ends the loop. The pid then vanishing from process_stat shows the
    // server waited on it, since an unreaped child would linger as a zombie.
    write_file(go, "");
    EXPECT_TRUE(eventually([&] { return !test_support::process_stat(pid).has_value(); }))
        << "left as "
        << test_support::process_stat(pid).value_or(test_support::ProcessStat{}).state;
  }
  // Nothing of the children stays behind in the server.
  EXPECT_TRUE(eventually([&] {
    // Waiting lets threads or descriptors still being released settle before the exact checks
    // below.
    return test_support::thread_count(alice.pid()) == threads &&
           test_support::descriptor_count(alice.pid()) == descriptors;
  }));
  EXPECT_EQ(test_support::thread_count(alice.pid()), threads);
  EXPECT_EQ(test_support::descriptor_count(alice.pid()), descriptors);
}

TEST_F(ChassisVerbs, RunTimeOutThatIsNotANumberWaitsTheDefault) {
  Seat alice = seat();
  // Read as a number, "0.5" would wait 1 second and miss the child's exit.
  for (const char* timeout : {R"("0.5")", R"("30")"}) {
    SCOPED_TRACE(timeout);
    // sleep 1.2 outlasts the one second a numeric 0.5 would give. An answer of rc 0 therefore
    // shows that both quoted values fell back to a default longer than 1.2 seconds.
    const Answer a =
        alice.call("chassis_run",
                   std::string(R"({"cmd":"sleep","args":["1.2"],"timeout_s":)") + timeout + "}");
    EXPECT_FALSE(a.is_error) << error_of(a);
    EXPECT_EQ(change_of(a), "rc 0");
  }
}

TEST_F(ChassisVerbs, AThousandRunsLeaveTheServersThreadsAndDescriptorsAsTheyWere) {
  Seat alice = seat();
  const std::string run = R"({"cmd":"/bin/true"})";
  alice.call("chassis_run", run);
  const std::size_t threads = test_support::thread_count(alice.pid());
  const std::size_t descriptors = test_support::descriptor_count(alice.pid());
  ASSERT_GT(threads, 0u);
  int failed = 0;
  // Failures are counted rather than asserted one by one. A leak of a single descriptor per run
  // would show as a thousand extra below.
  for (int i = 0; i < 1000; ++i) failed += alice.call("chassis_run", run).is_error ? 1 : 0;
  EXPECT_EQ(failed, 0);
  // The wait's result is ignored. The two EXPECT_EQ calls below report the counts if they never
  // settle within 10 seconds.
  eventually(
      [&] {
        return test_support::thread_count(alice.pid()) == threads &&
               test_support::descriptor_count(alice.pid()) == descriptors;
      },
      10s);
  EXPECT_EQ(test_support::thread_count(alice.pid()), threads);
  EXPECT_EQ(test_support::descriptor_count(alice.pid()), descriptors);
}

// ---- chassis_seats ------------------------------------------------------------------------

TEST_F(ChassisVerbs, SeatsListsTheCensusSeatsAndFindings) {
  register_harrow();
  write_file(path("census.txt"),
             "harrow census v1\n"
             R"(seats {"kind":"claude","name":"émile","pid":1234,"host":"box","daemon":true})"
             "\n"
             // Two seats on one line; a carriage return before the line feed.
             R"(seats {"kind":"codex","name":"beta","pid":"x","host":"box","daemon":false} )"
             R"({"kind":"henchman","name":"gamma-with-a-long-name-x","pid":7.9,"host":"b2"})"
             "\r\n"
             R"(seat-findings {"severity":"warn","class":"orphan","detail":"pid 99 has no seat"} )"
             R"({"severity":"Crit","class":"dup","detail":"two alphas"})"
             "\n"
             "seats \n"         // a body without seats
             "seat-findings\n"  // too short to carry findings
             R"( seats {"kind":"not at the start"})"
             "\n");
  // HARROW_STANDIN_OUT hands the census file to the harrow. Only lines that start with "seats " or
  // "seat-findings " and carry objects add to the answer; the empty, short and indented lines add
  // nothing.
  Seat alice = seat({{"HARROW_STANDIN_OUT", path("census.txt")}});
  const Answer a = alice.call("chassis_seats");
  ASSERT_FALSE(a.is_error) << error_of(a);
  // From the census: a pid of "x" shows as 0 and 7.9 as 7. A missing daemon leaves its field
  // empty. Severities are upper-cased. A name longer than its column pushes the rest right rather
  // than being cut.
  EXPECT_EQ(body_of(a),
            "claude     émile                  pid 1234    host box        daemon true\n"
            "codex      beta                   pid 0       host box        daemon false\n"
            "henchman   gamma-with-a-long-name-x pid 7       host b2         daemon \n"
            "! WARN orphan: pid 99 has no seat\n"
            "! CRIT dup: two alphas\n");
  // Three bodies and two findings: the trailing lines of the census added none.
  EXPECT_EQ(card_line(a, 1), "RECENSEMENT · " + here_ + " · 3 bodies · 2 findings");
  EXPECT_EQ(change_of(a), "3 bodies · 2 findings");
}

TEST_F(ChassisVerbs, SeatsFailsWithTheCensusErrorOrItsAbsence) {
  write_file(path("census-error.txt"), "  census refused: no session bus \n");
  {
    // No crates.qrm: harrow is looked for in the root's bin directory.
    Seat alice = seat();
    const Answer a = alice.call("chassis_seats");
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(error_of(a),
              "not this chassis: harrow backing is absent at " + root() + "/bin/harrow");
  }
  register_harrow();
  // With crates.qrm now present, these two variables make the census fail with exit 5. The error
  // is its standard error trimmed of surrounding white space.
  Seat alice =
      seat({{"HARROW_STANDIN_ERR", path("census-error.txt")}, {"HARROW_STANDIN_EXIT", "5"}});
  const Answer a = alice.call("chassis_seats");
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(error_of(a), "census refused: no session bus");
}

// ---- fleet_show ---------------------------------------------------------------------------

TEST_F(ChassisVerbs, FleetShowsTheNewestRowPerSurfaceOrRefuses) {
  Seat alice = seat();
  const std::string table = path("reachability.qrm");
  // The three refusals come in order: the table is absent, the table lacks the detail and at
  // columns, and the table has no row for this chassis.
  EXPECT_EQ(error_of(alice.call("fleet_show")), "not this chassis: reachability.qrm is absent");

  write_text_rows(table, {"target", "surface", "lane", "status"}, {{here_, "wg0", "a", "up"}});
  EXPECT_EQ(error_of(alice.call("fleet_show")),
            "not this chassis: reachability.qrm shape is unavailable");
  // write_rows appends when the file exists, so the four-column table must go before the full
  // layout can be created.
  std::filesystem::remove(table);

  const std::vector<qrm::FieldSpec> fields = {
      chassis::text_field("target"), chassis::text_field("surface"),
      chassis::text_field("lane"),   chassis::text_field("status"),
      chassis::text_field("detail"), chassis::timestamp_field("at")};
  write_rows(table, fields, {{T("other-box"), T("dns"), T("x"), T("up"), T("elsewhere"), N(9)}});
  EXPECT_EQ(error_of(alice.call("fleet_show")),
            "not this chassis: no reachability rows for " + here_);

  write_rows(table, fields,
             {
                 {T(wire::ascii_upper(here_)), T("wg0"), T("a"), T("down"), T("old"), N(100)},
                 {T(here_), T("wg0"), T("b"), T("up"), T("new"), N(200)},
                 {T(here_), T("wg0"), T("z"), T("down"), T("older, written later"), N(150)},
                 {T(here_), T("lan"), T("c"), T("up"), T("tied"), N(50)},
                 {T(here_), T("lan"), T("d"), T("down"), T("tied, written later"), N(50)},
                 {T(here_), T("Zed"), T("e"), T("up"), T("capitals sort first"), N(1)},
             });
  const Answer a = alice.call("fleet_show");
  ASSERT_FALSE(a.is_error) << error_of(a);
  // wg0 keeps lane b, which is newest at 200 even though z was written later. lan's tie at 50 goes
  // to d, the row written later. Zed sorts first because capitals come first in byte order. Of the
  // three surfaces, Zed and wg0 are up.
  EXPECT_EQ(body_of(a), here_ + "\tZed\te\tup\tcapitals sort first\n" + here_ +
                            "\tlan\td\tdown\ttied, written later\n" + here_ + "\twg0\tb\tup\tnew");
  EXPECT_EQ(card_line(a, 1), "LA FLOTTE · " + here_ + " · 2 surfaces up");
  EXPECT_EQ(change_of(a), "3 surfaces (newest per surface) · 2 up");
}

// ---- rmm_read, rmm_history ----------------------------------------------------------------

// "subject=value" of every row of a chart answer.
std::vector<std::string> chart_rows(const Answer& a, const std::string& key) {
  std::vector<std::string> rows;
  const wire::JsonValue* array = wire::json_member(a.structured, "rows");
  // A single "<no rows>" entry makes a missing or non-array rows member fail the comparison
  // visibly.
  if (array == nullptr || array->as_array() == nullptr) return {"<no rows>"};
  for (const wire::JsonValue& row : *array->as_array()) {
    rows.push_back(text(cell(row, key)) + "=" + text(cell(row, "value")));
  }
  return rows;
}

TEST_F(ChassisVerbs, ChartReadGivesTheLatestRowPerSubject) {
  Seat alice = seat();
  const std::string chart = path("rmm.qrm");
  struct Case {
    std::string key;  // the first column
    std::vector<std::string> rows;
    std::string note;
  };
  // Under subject or metric, the rows group by the first column: cpu keeps its latest value, 90%,
  // in the place of its first row. Under name, nothing groups, and all three rows come back.
  const Case cases[] = {
      {"subject", {"cpu=90%", "disk=ok"}, "2 subject(s) of 3 live row(s)"},
      {"metric", {"cpu=90%", "disk=ok"}, "2 subject(s) of 3 live row(s)"},
      {"name", {"cpu=40%", "disk=ok", "cpu=90%"}, "3 subject(s) of 3 live row(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Removing the chart first makes it hold only this case's key column and three rows.
    std::filesystem::remove(chart);
    write_text_rows(chart, {c.key, "value"}, {{"cpu", "40%"}, {"disk", "ok"}, {"cpu", "90%"}});
    const std::string root_hex = root_of(chart);
    const Answer a = alice.call("rmm_read");
    ASSERT_FALSE(a.is_error) << error_of(a);
    EXPECT_EQ(chart_rows(a, c.key), c.rows);
    EXPECT_EQ(cell(a.structured, "chassis"), wire::JsonValue(here_));
    EXPECT_TRUE(cell(a.structured, "since").is_null());
    EXPECT_EQ(cell(a.structured, "root"), wire::JsonValue(root_hex));
    // The count in the heading is the number of rows sent, not the number of live rows.
    const std::string sent = std::to_string(c.rows.size()) + " row(s)";
    EXPECT_EQ(card_line(a, 1), "RÉGLAGE · " + here_ + " · " + sent + " · by alice");
    EXPECT_EQ(card_line(a, 3),
              "rmm_read · " + here_ + " · " + sent + " · root " + root_hex.substr(0, 16));
    EXPECT_EQ(card_line(a, 4), c.note);
    EXPECT_EQ(card_line(a, 5),
              "the rows are in structuredContent, in rmm.qrm's own field names, append order");
    EXPECT_TRUE(a.text.ends_with(" · " + sent + " read · nothing written")) << a.text;
  }
}

TEST_F(ChassisVerbs, ChartHistorySendsTheRowsAfterTheRootHeld) {
  const std::string chart = path("rmm.qrm");
  write_text_rows(chart, {"subject", "value"}, {{"cpu", "40%"}, {"disk", "ok"}});
  // held is the root after the first two rows. Asking since it sends only the row appended
  // afterwards.
  const std::string held = root_of(chart);
  write_text_rows(chart, {"subject", "value"}, {{"cpu", "90%"}});
  const std::string unknown(64, '0');
  Seat alice = seat();
  struct Case {
    std::string arguments;
    std::vector<std::string> rows;
    std::string note;
    wire::JsonValue since;
  };
  const std::vector<std::string> every = {"cpu=40%", "disk=ok", "cpu=90%"};
  const std::string all_sent = "root unknown here · all 3 row(s) sent";
  // since is matched after trimming and ignoring letter case, and it is echoed trimmed but in the
  // case given. A root this chart never held sends every row. A blank since and an absent since
  // both echo null.
  const Case cases[] = {
      {R"({"since":")" + held + R"("})", {"cpu=90%"}, "2 already held of 3 live", held},
      {R"({"since":"  )" + wire::ascii_upper(held) + R"( "})",
       {"cpu=90%"},
       "2 already held of 3 live",
       wire::ascii_upper(held)},
      {R"({"since":")" + unknown + R"("})", every, all_sent, unknown},
      {R"({"since":"  "})", every, all_sent, nullptr},
      {"{}", every, all_sent, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Answer a = alice.call("rmm_history", c.arguments);
    ASSERT_FALSE(a.is_error) << error_of(a);
    EXPECT_EQ(chart_rows(a, "subject"), c.rows);
    EXPECT_EQ(cell(a.structured, "since"), c.since);
    EXPECT_EQ(card_line(a, 4), c.note);
    EXPECT_TRUE(card_line(a, 3).starts_with("rmm_history · " + here_ + " · ")) << a.text;
  }
}

TEST_F(ChassisVerbs, ChartIsOnlyThisChassissAndSaysWhenItIsAbsent) {
  Seat alice = seat();
  // Both tools give this error for a missing chart rather than an empty answer.
  const std::string absent = "rmm.qrm is absent on " + here_ +
                             ": Calibra has written no chart here (lien 1046). A chassis with no "
                             "chart says so; it never answers 'healthy' by returning nothing";
  EXPECT_EQ(error_of(alice.call("rmm_read")), absent);
  EXPECT_EQ(error_of(alice.call("rmm_history", R"({"since":"ab"})")), absent);

  write_text_rows(path("rmm.qrm"), {"subject", "value"}, {{"cpu", "40%"}});
  const std::string elsewhere = "not this chassis: other-box is not " + here_ + "; ask its spoke";
  for (const char* tool : {"rmm_read", "rmm_history"}) {
    SCOPED_TRACE(tool);
    const Answer refused = alice.call(tool, R"({"chassis":"other-box"})");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(error_of(refused), elsewhere);
    // The chassis argument matches this chassis after trimming and ignoring letter case. Any other
    // name is refused with a pointer to its spoke.
    const Answer same = alice.call(tool, R"({"chassis":" )" + wire::ascii_upper(here_) + R"( "})");
    EXPECT_FALSE(same.is_error) << error_of(same);
    EXPECT_EQ(chart_rows(same, "subject"), std::vector<std::string>{"cpu=40%"});
  }
}

}  // namespace
}  // namespace tarnwick_mcp::testing
