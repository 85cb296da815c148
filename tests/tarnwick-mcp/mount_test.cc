// Mounted MCP servers: a seat of the built server mounts small stand-in servers, lists and calls
// their tools, and releases them; the route rows in waymark.qrm, the misbehaving children, and
// that no child is left behind. The exchange time-outs are driven in-process with short limits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "qrm-core/row_json.h"
#include "qrm-core/write.h"
#include "seat.h"
#include "server_process.h"
#include "tarnwick-mcp/frame/frame.h"
#include "tarnwick-mcp/mounts/mounts.h"
#include "tests/support/processes.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

const std::string kStandin = MCP_CHILD_STANDIN_BIN;

// Whether the process has ended and been reaped (a zombie still shows in /proc).
bool process_gone(int pid) { return !test_support::process_stat(pid).has_value(); }

// Reads integers separated by whitespace until the first one that fails to parse. A missing file
// gives an empty vector, so tests that never start a child pass TearDown without a check.
std::vector<int> pids_in(const std::string& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string mount_args(const std::string& name, const std::string& mode,
                       const std::string& tag = "-") {
  return R"({"name":)" + wire::quote_json_text(name) + R"(,"cmd":)" +
         wire::quote_json_text(kStandin) + R"(,"args":[")" + mode + R"(",")" + tag + R"("]})";
}

class Mounts : public ChassisTest {
 protected:
  void SetUp() override {
    ChassisTest::SetUp();
    // Each test starts with an empty route table, because a mount must record its row in it. One
    // test deletes the table to see the mount refused.
    ASSERT_TRUE(qrm::create_table(path("waymark.qrm"), waymark_fields(), 16).has_value());
    // The pid file lives under the chassis root, so it is fresh for each test.
    pid_file_ = path("standin-pids");
  }
  void TearDown() override {
    // Every child any test started has been reaped by the time its server is gone.
    for (int pid : pids_in(pid_file_)) EXPECT_TRUE(process_gone(pid)) << "child " << pid;
    ChassisTest::TearDown();
  }
  // The seat's server is given this variable, and the pid checks rely on its children seeing it
  // too.
  Env standin_env() const { return {{"MCP_STANDIN_PID_FILE", pid_file_}}; }

  // The live rows of waymark.qrm as JSON objects.
  std::vector<wire::JsonValue> live_route_rows() {
    std::vector<wire::JsonValue> rows;
    // A missing or unopenable table fails the expectation and yields no rows, so the caller's size
    // checks fail too.
    auto table = qrm::open_table(path("waymark.qrm"));
    EXPECT_TRUE(table.has_value());
    if (!table) return rows;
    chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
      rows.push_back(qrm::row_json(*table, row.row()));
    });
    // Opening a writer afterwards also checks that the mount and unmount writes left the table
    // whole.
    EXPECT_TRUE(qrm::open_writer(path("waymark.qrm")).has_value()) << "waymark.qrm fails its check";
    return rows;
  }

  std::string pid_file_;
};

// One full cycle: mount, listing, route row, calls, listing of mounts, unmount and the reaping of
// the child.
TEST_F(Mounts, MountListCallAndReleaseThroughTheServer) {
  Seat seat(root(), "ops", "fleet", standin_env());
  // The raw name "my tool!" is sanitised to the domain "my_tool_", since the space and the "!"
  // each become "_". Tool names are the domain, an "_" and the child's tool, so search-all becomes
  // my_tool__search-all.
  Answer mounted = seat.call("mcp_mount", mount_args("my tool!", "serve"));
  ASSERT_FALSE(mounted.is_error) << mounted.text;
  EXPECT_NE(line_starting(mounted.text, "MONTER · my_tool_ · " + kStandin + " serve -"), "")
      << mounted.text;
  EXPECT_NE(
      mounted.text.find("mounted · 6 tools · search-all, x.y, fail, structured, error, text · "
                        "waymark.qrm row 0"),
      std::string::npos)
      << mounted.text;
  EXPECT_NE(mounted.text.find("mounts 0 → 1"), std::string::npos) << mounted.text;

  // The listing grows, under the sanitised names, and the client was told.
  std::set<std::string> names = seat.tool_names();
  // Exactly one list-changed notice reaches the client for one mount. The unmount check later
  // expects one more.
  EXPECT_EQ(seat.take_list_changes(), 1);
  // "x.y" is listed as my_tool__x_y, so a dot is replaced while the hyphen in search-all is kept.
  for (const char* name : {"my_tool__search-all", "my_tool__x_y", "my_tool__fail"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }

  // The route row, nine values in their places, the child's hash in the note.
  std::vector<wire::JsonValue> rows = live_route_rows();
  // One mount gives exactly one live row, row 0, as the mount answer says.
  ASSERT_EQ(rows.size(), 1u);
  // A missing or non-string column reads as "?", so a wrong schema fails the comparison instead of
  // dereferencing null.
  auto cell = [&](const char* column) {
    const wire::JsonValue* v = wire::json_member(rows[0], column);
    return v && v->as_string() ? *v->as_string() : std::string("?");
  };
  EXPECT_EQ(cell("domain"), "my_tool_");
  EXPECT_EQ(cell("target"), "mcp:" + kStandin);
  EXPECT_EQ(cell("mode"), "mounted");
  EXPECT_EQ(cell("lane"), "");
  EXPECT_EQ(cell("via"), "door:mount");
  EXPECT_EQ(cell("status"), "mounted");
  EXPECT_EQ(cell("posture"), "fail-closed");
  // The binary is read here in full and hashed by the test itself, so the note's hash is checked
  // against the file on disk, not against the server's own value.
  auto binary = platform::File::open_read(kStandin);
  ASSERT_TRUE(binary.has_value());
  std::string bytes(binary->size().value_or(0), '\0');
  ASSERT_TRUE(
      binary->read_at(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
  // The verbs in the note follow the same order as the tools in the mount answer.
  EXPECT_EQ(cell("note"), "mounted child sha256 " + qrm::sha256_hex(bytes) + "; cmd " + kStandin +
                              " serve -; verbs search-all x.y fail structured error text");

  // Calls: by sanitised name, unknown tools asked for as named, failures of either kind.
  struct Case {
    std::string tool, arguments;
    bool is_error;
    std::string body;
  };
  const Case cases[] = {
      {"my_tool__search-all", R"({"q":"a b"})", false, "called search-all at -\n{\"q\":\"a b\"}"},
      {"my_tool__x_y", "{}", false, "called x.y at -\n{}"},
      {"my_tool__zzz", "{}", false, "called zzz at -\n{}"},
      {"my_tool__fail", "{}", true, "it broke\nbadly"},
      {"my_tool__error", "{}", true, R"({"code":-32000,"message":"nope"})"},
      {"zz_search", "{}", true, "unknown tool zz_search"},
  };
  for (const Case& c : cases) {
    Answer reply = seat.call(c.tool, c.arguments);
    EXPECT_EQ(reply.is_error, c.is_error) << c.tool << "\n" << reply.text;
    EXPECT_NE(reply.text.find(c.body), std::string::npos) << c.tool << "\n" << reply.text;
    if (!c.is_error) {
      // substr(9) drops "my_tool__", which is nine characters, and leaves the listed suffix, for
      // example x_y for the child's x.y.
      EXPECT_NE(line_starting(reply.text, "MONTURE · my_tool_ · " + c.tool.substr(9) + " · by "),
                "")
          << reply.text;
      EXPECT_NE(reply.text.find("answered by the mounted server"), std::string::npos);
    }
  }
  // The child's structured content is the answer's, unchanged.
  Answer structured = seat.call("my_tool__structured");
  // The child's structured content appears byte for byte in the serialised structured field.
  EXPECT_EQ(wire::json_write(structured.structured), R"({"n":7})");

  Answer listing = seat.call("mcp_mounts");
  EXPECT_NE(line_starting(listing.text, "LES MONTURES · 1"), "") << listing.text;
  EXPECT_NE(listing.text.find("my_tool_: 6 tools"), std::string::npos);

  // The unmount takes the raw name and sanitises it the same way to find my_tool_.
  Answer released = seat.call("mcp_unmount", R"({"name":"my tool!"})");
  ASSERT_FALSE(released.is_error) << released.text;
  EXPECT_NE(line_starting(released.text, "DÉMONTER · my_tool_"), "") << released.text;
  EXPECT_NE(released.text.find("released · 1 waymark row(s) tombstoned by address"),
            std::string::npos);
  EXPECT_NE(released.text.find("mounts 1 → 0"), std::string::npos);
  names = seat.tool_names();
  EXPECT_EQ(seat.take_list_changes(), 1);
  EXPECT_FALSE(names.count("my_tool__search-all"));
  // The unmount tombstones the row, so no live row is left.
  EXPECT_TRUE(live_route_rows().empty());
  // The child is already reaped when the unmount answers, not only when the seat ends.
  for (int pid : pids_in(pid_file_)) EXPECT_TRUE(process_gone(pid)) << "child " << pid;

  EXPECT_NE(seat.call("mcp_mounts").text.find("nothing mounted"), std::string::npos);
  // A second unmount of the same name reports it as not mounted. The comparison asserts that the
  // text is found.
  EXPECT_EQ(seat.call("mcp_unmount", R"({"name":"my tool!"})").text.find("not mounted: my_tool_") ==
                std::string::npos,
            false);
}

// Routing by the longest matching prefix, and a second mount under a name already in use.
TEST_F(Mounts, LongestMountNameWinsAndAMountIsReplaced) {
  Seat seat(root(), "ops", "fleet", standin_env());
  ASSERT_FALSE(seat.call("mcp_mount", mount_args("a", "serve", "A")).is_error);
  ASSERT_FALSE(seat.call("mcp_mount", mount_args("a_b", "serve", "AB")).is_error);
  // "a_b_search-all" starts with both "a_" and "a_b_". The longer prefix wins, so the child tagged
  // AB answers.
  EXPECT_NE(seat.call("a_b_search-all").text.find("called search-all at AB"), std::string::npos);
  EXPECT_NE(seat.call("a_search-all").text.find("called search-all at A"), std::string::npos);
  // "a_c_search-all" matches only "a_", so the whole rest, "c_search-all", is forwarded unchanged
  // to the child tagged A.
  EXPECT_NE(seat.call("a_c_search-all").text.find("called c_search-all at A"), std::string::npos);

  // The pids are in the order of starting, so before[1] is the first a_b child.
  const std::vector<int> before = pids_in(pid_file_);
  ASSERT_EQ(before.size(), 2u);
  // Remounting a_b swaps its child, so the count stays at 2. The old child is ended and a's child
  // is left running.
  Answer replaced = seat.call("mcp_mount", mount_args("a_b", "serve", "AB2"));
  EXPECT_NE(replaced.text.find("mounts 2 → 2"), std::string::npos) << replaced.text;
  EXPECT_TRUE(process_gone(before[1])) << "the replaced child still runs";
  EXPECT_FALSE(process_gone(before[0]));
  EXPECT_NE(seat.call("a_b_search-all").text.find("at AB2"), std::string::npos);
  // Both rows of a_b are released by one unmount.
  EXPECT_NE(seat.call("mcp_unmount", R"({"name":"a_b"})").text.find("released · 2 waymark row(s)"),
            std::string::npos);
  // The one row left belongs to the mount "a".
  EXPECT_EQ(live_route_rows().size(), 1u);
}

TEST_F(Mounts, MisbehavingChildrenAndRefusals) {
  Seat seat(root(), "ops", "fleet", standin_env());
  // No arguments: "{cmd} {args}" keeps its space.
  Answer bare =
      seat.call("mcp_mount", R"({"name":"bare","cmd":)" + wire::quote_json_text(kStandin) + "}");
  // line_starting returns the whole line. With no args, the header ends with the path and a
  // trailing space.
  EXPECT_EQ(line_starting(bare.text, "MONTER · "), "MONTER · bare · " + kStandin + " ");

  // Log lines, notifications and answers to other ids are skipped.
  ASSERT_FALSE(seat.call("mcp_mount", mount_args("noisy", "noisy")).is_error);
  EXPECT_NE(seat.call("noisy_search-all").text.find("called search-all"), std::string::npos);

  // A child that ends after the handshake: its calls fail, it stays listed, it was reaped. The
  // call is made once the child has surely ended, so its request finds the input closed.
  ASSERT_FALSE(seat.call("mcp_mount", mount_args("brief", "exit-after-handshake")).is_error);
  // back() is the pid written last, that of the child just mounted as brief.
  const int brief = pids_in(pid_file_).back();
  // The state 'Z' means the child has exited but the server has not reaped it yet. So the
  // following call is sure to meet a closed input, not a race with the exit.
  ASSERT_TRUE(test_support::eventually([&] {
    auto stat = test_support::process_stat(brief);
    return stat && stat->state == 'Z';
  }));
  Answer closed = seat.call("brief_search-all");
  EXPECT_TRUE(closed.is_error);
  EXPECT_NE(closed.text.find("mounted mcp closed"), std::string::npos) << closed.text;
  EXPECT_NE(seat.call("mcp_mounts").text.find("brief: 6 tools"), std::string::npos);
  // The failed call leads the server to reap the zombie.
  EXPECT_TRUE(process_gone(brief));

  // Empty name or empty cmd are refused before spawning. An absolute path that is missing, and a
  // bare name not found, both surface the spawn's errno text.
  const struct {
    std::string arguments, text;
  } refusals[] = {
      {R"({"name":"","cmd":"x"})", "name and cmd required"},
      {R"({"name":"n","cmd":""})", "name and cmd required"},
      {R"({"name":"n","cmd":"/nonexistent/mcp-server"})",
       "spawn /nonexistent/mcp-server: No such file or directory"},
      {R"({"name":"n","cmd":"no-such-mcp-server-anywhere"})",
       "spawn no-such-mcp-server-anywhere: No such file or directory"},
  };
  for (const auto& r : refusals) {
    Answer reply = seat.call("mcp_mount", r.arguments);
    EXPECT_TRUE(reply.is_error) << r.arguments;
    EXPECT_NE(reply.text.find(r.text), std::string::npos) << r.arguments << "\n" << reply.text;
  }
  // The server still exits with 0 after these failures and refusals.
  EXPECT_EQ(seat.finish(), 0);
}

TEST_F(Mounts, AMountWithoutItsRouteTableIsNotKept) {
  // Without the route table, the mount's row write fails after the child has started.
  std::filesystem::remove(path("waymark.qrm"));
  Seat seat(root(), "ops", "fleet", standin_env());
  Answer reply = seat.call("mcp_mount", mount_args("gh", "serve"));
  EXPECT_TRUE(reply.is_error);
  // The error carries the store's QRM_E_ code, and the mount is not kept.
  EXPECT_NE(reply.text.find("QRM_E_"), std::string::npos) << reply.text;
  EXPECT_NE(seat.call("mcp_mounts").text.find("nothing mounted"), std::string::npos);
  const std::vector<int> pids = pids_in(pid_file_);
  ASSERT_EQ(pids.size(), 1u);
  // Exactly one child was spawned, and it was ended when its mount was dropped.
  EXPECT_TRUE(process_gone(pids[0]));

  // A route table without the columns an unmount needs.
  std::vector<qrm::FieldSpec> no_status = waymark_fields();
  // Replacing the sixth field with one named "state" leaves the table without a status column.
  // Mounting still succeeds, but unmounting reports what is missing.
  no_status[5] = chassis::text_field("state");
  ASSERT_TRUE(qrm::create_table(path("waymark.qrm"), no_status, 16).has_value());
  ASSERT_FALSE(seat.call("mcp_mount", mount_args("gh", "serve")).is_error);
  EXPECT_NE(seat.call("mcp_unmount", R"({"name":"gh"})").text.find("waymark.qrm lacks status"),
            std::string::npos);
}

// A server ended by a signal ends its mounted children first, and still dies by the signal.
TEST_F(Mounts, ASignalledServerLeavesNoChild) {
  // A Session runs the server directly instead of through a Seat, so the test can signal its pid
  // and read its exit status.
  Session server({"serve", "--stdio", "--role", "authority"},
                 {{"DORSK_ROOT", root()},
                  {"ORVANE_PHONE", "ops"},
                  {"ORVANE_PLAN", "fleet"},
                  {"MCP_STANDIN_PID_FILE", pid_file_}});
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mcp_mount",)"
              R"("arguments":)" +
              mount_args("gh", "serve") + "}}");
  ASSERT_NE(server.receive().find("MONTER"), std::string::npos);
  const std::vector<int> pids = pids_in(pid_file_);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_FALSE(process_gone(pids[0]));
  // The child is confirmed alive before the signal, so its absence afterwards is due to the
  // server's shutdown.
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  std::optional<platform::ExitStatus> status = server.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  // The status has to show death by SIGTERM, not a normal exit with some code.
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(process_gone(pids[0]));
}

// Mounted tools are listed and called only under a plan that holds mcp_mount.
TEST_F(Mounts, OnlyAPlanWithMcpMountSeesMountedTools) {
  // Listing and calling are tested in this process on a bare ServerState, with no server process.
  ServerState state;
  state.role = velmara::Role::kAuthority;
  auto mount = Mount::start("gh", kStandin, {"serve"});
  ASSERT_TRUE(mount.has_value()) << mount.error();
  state.mounts->insert(std::move(*mount));
  // Each presented line differs only in its plan, so any difference in the results comes from the
  // plan.
  auto line_on = [](std::string plan) {
    PresentedLine line;
    line.declared = "ops";
    line.via = "desk";
    line.plan = std::move(plan);
    return line;
  };
  // Parses the list_tools output as an array of tool objects and collects their "name" members.
  auto names = [&](const PresentedLine& line) {
    std::set<std::string> out;
    const wire::JsonValue listed = wire::json_parse(list_tools(state, line)).value();
    for (const wire::JsonValue& tool : *listed.as_array()) {
      out.insert(*wire::json_member(tool, "name")->as_string());
    }
    return out;
  };
  EXPECT_TRUE(names(line_on("fleet")).count("gh_search-all"));
  // A mount whose tool would take a built-in's name: that entry is left out of the list.
  auto phone = Mount::start("phone", kStandin, {"serve"});
  ASSERT_TRUE(phone.has_value()) << phone.error();
  state.mounts->insert(std::move(*phone));
  const wire::JsonValue listed = wire::json_parse(list_tools(state, line_on("fleet"))).value();
  EXPECT_EQ(std::count_if(listed.as_array()->begin(), listed.as_array()->end(),
                          [](const wire::JsonValue& tool) {
                            return *wire::json_member(tool, "name")->as_string() == "phone_text";
                          }),
            1);
  EXPECT_TRUE(names(line_on("fleet")).count("phone_search-all"));
  // The client plan hides mounted tools but still lists mcp_mounts.
  EXPECT_FALSE(names(line_on("client")).count("gh_search-all"));
  EXPECT_TRUE(names(line_on("client")).count("mcp_mounts"));

  const wire::JsonValue no_arguments = wire::JsonValue::object();
  velmara::ToolResult fleet = call_tool(state, line_on("fleet"), "gh_search-all", no_arguments);
  EXPECT_FALSE(fleet.is_error) << fleet.text;
  velmara::ToolResult client = call_tool(state, line_on("client"), "gh_search-all", no_arguments);
  EXPECT_TRUE(client.is_error);
  // Calling a mounted tool under the client plan fails with the plan refusal, not with a call to
  // the child.
  EXPECT_NE(client.text.find("not on this plan: unknown tool"), std::string::npos) << client.text;
}

// The exchange time-outs, on a mount started in this process with short limits.
TEST_F(Mounts, AChildThatNeverAnswersIsEndedAndTheMountIsDead) {
  // The variable is set only around the spawn, so the child inherits it and later tests do not.
  ASSERT_EQ(::setenv("MCP_STANDIN_PID_FILE", pid_file_.c_str(), 1), 0);
  MountLimits limits;
  // A call limit of 300 ms is reported in the message as "0.3s".
  limits.call = std::chrono::milliseconds(300);
  auto mount = Mount::start("slow", kStandin, {"silent-call"}, limits);
  ::unsetenv("MCP_STANDIN_PID_FILE");
  ASSERT_TRUE(mount.has_value()) << mount.error();
  const int pid = (*mount)->child_pid();
  ASSERT_GT(pid, 0);
  wire::JsonValue params = wire::JsonValue::object();
  params.add("name", "search-all").add("arguments", wire::JsonValue::object());
  // In silent-call mode the child completes the handshake but never answers a call. The request
  // times out, the child is ended and reaped, and child_pid drops to 0.
  auto first = (*mount)->request("tools/call", params);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "mounted mcp gave no answer within 0.3s; the mount is dead and its child was ended");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ((*mount)->child_pid(), 0);
  // After the time-out the mount stays dead, and later requests fail at once as closed.
  auto second = (*mount)->request("tools/call", params);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "mounted mcp closed");

  // A handshake that is never answered fails the mount and leaves no child.
  limits.handshake = std::chrono::milliseconds(300);
  auto never = Mount::start("never", "/bin/sleep", {"30"}, limits);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(),
            "mounted mcp gave no answer within 0.3s; the mount is dead and its child was ended");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
