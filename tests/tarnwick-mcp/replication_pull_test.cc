// Pulling end to end: the built server pulls from a small door in this process that answers
// GET /dnx and table_pull as the authority of this test's chassis root would (or with canned
// replies), through the `pull` command and through a spoke's start-up pull.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qrm-core/mero.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/session/requests.h"
#include "tests/support/child_environment.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;

// A door on 127.0.0.1 that answers each request with what `answer` gives for its request line
// and body: a whole raw HTTP reply, or nullopt to hold the connection unanswered until the door
// is dropped. Requests are answered one at a time on the door's own thread.
class AuthorityDoor {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request_line,
                                                          const std::string& body)>;

  // Binding to port 0 lets the system choose a free port, and address() reports the port it chose.
  // If listening fails, a non-fatal failure is recorded, address_ stays empty and no thread
  // starts. The listener is moved into the thread's lambda, so it lives exactly as long as serve
  // runs.
  explicit AuthorityDoor(Answer answer) : answer_(std::move(answer)) {
    auto listener = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    address_ = platform::address_text(*listener->local_address());
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve(l); });
  }
  // Setting stop_ lets serve leave its loop, but only once its current accept wait (100 ms),
  // receive wait (up to 10 s) or send has ended. The join blocks until then. Connections held
  // unanswered are local to serve, so they are released only when it returns.
  ~AuthorityDoor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }
  // Waits (at most `limit`, a safety net) until `count` requests have arrived.
  bool wait_for_requests(int count, std::chrono::milliseconds limit = 30s) {
    // The predicate form returns false when `limit` passes with fewer than `count` requests
    // counted. Spurious wakeups re-check the count rather than returning early.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_ >= count; });
  }
  // The lock is needed because serve increments requests_ on the door's own thread.
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Requests are handled one connection at a time. While a request is being read or answered, any
  // further client waits in the listen queue.
  void serve(platform::TcpListener& listener) {
    std::vector<platform::TcpConnection> held;
    while (!stop_) {
      // A short wait only so that the door notices it is being dropped.
      auto accepted = listener.accept(100ms);
      if (!accepted) continue;
      std::string request;
      char buffer[8192];
      std::size_t body_at = std::string::npos;
      std::size_t length = 0;
      // The loop keeps reading until the headers are complete and the declared body has arrived.
      // For example, if the blank line ends at index 100, body_at becomes 104; with Content-Length
      // 20, reading stops once the request holds 124 bytes. Without that header, length stays 0,
      // so reading stops as soon as the headers end. A failed or empty receive (peer closed) ends
      // reading early, and the door answers whatever it has.
      while (body_at == std::string::npos || request.size() < body_at + length) {
        auto n = accepted->connection.receive(buffer, 10000ms);
        if (!n || *n == 0) break;
        request.append(buffer, *n);
        if (body_at == std::string::npos) {
          const std::size_t end = request.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          body_at = end + 4;
          // The header name is matched only before the blank line and only in this exact letter
          // case, so any other spelling leaves length at 0. "Content-Length: " is 16 characters,
          // so the substring starts at the digits, and stoul stops at the following "\r".
          const std::size_t at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
        }
      }
      // If no CRLF arrived, find yields npos and the whole request, possibly empty, is taken as
      // the line.
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::string body = body_at == std::string::npos ? "" : request.substr(body_at);
      // The count is raised only after answer_ returns. A caller woken by wait_for_requests
      // therefore knows the reply has already been computed.
      std::optional<std::string> reply = answer_(line, body);
      {
        std::lock_guard lock(mutex_);
        ++requests_;
      }
      arrived_.notify_all();
      // A nullopt reply keeps the connection open without sending anything. The client sees
      // neither data nor a close until serve returns.
      if (!reply) {
        held.push_back(std::move(accepted->connection));
        continue;
      }
      (void)accepted->connection.send_all(*reply, 10000ms);
    }
  }

  Answer answer_;
  std::string address_;
  // stop_ is atomic because the destructor writes it on the test thread while serve reads it on
  // the door thread.
  std::atomic<bool> stop_{false};
  // mutex_ guards requests_, and arrived_ is signalled after each increment so that
  // wait_for_requests can re-check the count.
  std::mutex mutex_;
  std::condition_variable arrived_;
  int requests_ = 0;
  std::thread thread_;
};

// The reply is built whole, with a fixed reason phrase and a Content-Length equal to the body's
// byte count. For example, http(200, "{}") declares Content-Length: 2.
std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answers of this process's chassis root (DORSK_ROOT) as its authority door gives them: GET
// /dnx to a fleet peer, and POST / for a fleet line.
std::optional<std::string> authority_answer(const std::string& line, const std::string& body) {
  // A fresh state is made for each request with the authority role, so the handlers below answer
  // as the authority would. Nothing carries over between requests.
  ServerState state;
  state.role = velmara::Role::kAuthority;
  if (line.starts_with("GET /dnx")) {
    // The /dnx reply's status and body are passed through unchanged in the HTTP wrapper.
    DoorReply reply = serve_dnx(state, line, true, "127.0.0.1");
    return http(reply.status, reply.body);
  }
  // A body that does not parse as JSON gets a 400 reply with "{}" as its body.
  auto message = wire::json_parse(body);
  if (!message) return http(400, "{}");
  // The request is presented as coming from a line declared "spoke" on the "fleet" plan. That is
  // how a fleet peer's table_pull arrives.
  PresentedLine fleet;
  fleet.declared = "spoke";
  fleet.plan = "fleet";
  auto response = handle_request(state, fleet, *message);
  // When handle_request yields no response, the reply is still 200, but with an empty body.
  return http(200, response ? velmara::write_response(*response) : "");
}

// These are the column orders of the dns and livery text tables, used both when writing authority
// rows and when writing spoke rows.
const std::vector<std::string> kDnsColumns = {"name", "value", "scope"};
const std::vector<std::string> kLiveryColumns = {"kind", "name", "fr", "glyph"};

// The authority is this test's chassis root; the spoke pulls into a root of its own.
class PullTest : public ChassisTest {
 protected:
  std::string spoke(const std::string& file) const { return spoke_.path() + "/" + file; }
  // Extra variables from the caller come first. DORSK_ROOT is appended so that the child server
  // works in the spoke's root rather than in the fixture's root.
  Env spoke_env(Env more = {}) const {
    more.emplace_back("DORSK_ROOT", spoke_.path());
    return more;
  }
  Outcome pull(const AuthorityDoor& door, std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), "pull");
    args.insert(args.end(), {"--from", door.address()});
    return run_server(args, "", spoke_env(std::move(env)));
  }
  // The server names a view given by --from as the address, followed by "--from" and the route
  // word for that address in parentheses. Expected stdout and stderr are built from this text.
  std::string view(const AuthorityDoor& door) const {
    return door.address() + " (--from, " +
           std::string(dnsx::route_word(dnsx::route_class(door.address()))) + ")";
  }
  // The pull log is the spoke's replica.qrm, read as rows in the order they were written.
  std::vector<wire::JsonValue> log() const { return rows_of(spoke("replica.qrm")); }

  // The spoke has a temporary root separate from the fixture's, so both sides' tables exist side
  // by side in one test.
  TempRoot spoke_;
};

// The authority holds three dns rows, two of them identical, and the spoke holds only the
// phonebook row. The first pull therefore adds 2 rows and the second adds 0.
TEST_F(PullTest, DnsLandsOnceAndIsLogged) {
  write_text_rows(path("dns.qrm"), kDnsColumns,
                  {{"phonebook", "127.0.0.1:7070", "wg0"},
                   {"door", "10.0.0.8:7070", "lan"},
                   {"door", "10.0.0.8:7070", "lan"}});
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {{"phonebook", "127.0.0.1:7070", "wg0"}});
  // Both roots are taken before any pull. held_root is the spoke's root before pulling, and it
  // becomes the "since" of the first log row.
  const std::string held_root = root_of(spoke("dns.qrm"));
  const std::string their_root = root_of(path("dns.qrm"));
  AuthorityDoor door(authority_answer);

  // The same pull runs twice. Each run must report the authority's root as in-sync and must leave
  // the spoke's rows equal to the authority's.
  for (int n : {2, 0}) {
    SCOPED_TRACE("pull adding " + std::to_string(n));
    Outcome run = pull(door, {"dns"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "dns\t+" + std::to_string(n) + "\tin-sync\t" + their_root + "\t" + view(door) + "\n");
    EXPECT_EQ(run.err, "tarnwick-mcp: phonebook views (nearest first): " + view(door) + "\n");
    EXPECT_EQ(rows_of(spoke("dns.qrm")), rows_of(path("dns.qrm")));
  }

  const std::vector<wire::JsonValue> logged = log();
  ASSERT_EQ(logged.size(), 2u);
  struct Expected {
    std::string since;
    double added;
  };
  // The first row starts from the spoke's earlier root and adds 2. The second starts from the
  // authority's root, which the spoke now holds, and adds 0.
  const Expected expected[] = {{held_root, 2}, {their_root, 0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const wire::JsonValue& row = logged[i];
    std::vector<std::string> members;
    // The members are collected in the object's own order, so this check fixes both which members
    // a log row has and their order.
    for (const auto& [key, value] : *row.as_object()) members.push_back(key);
    EXPECT_EQ(members,
              (std::vector<std::string>{"table", "source", "since", "their_root", "our_root",
                                        "rows_added", "status", "note", "by_cell", "at"}));
    EXPECT_EQ(text(cell(row, "table")), "dns");
    EXPECT_EQ(text(cell(row, "source")), door.address());
    EXPECT_EQ(text(cell(row, "since")), expected[i].since);
    EXPECT_EQ(text(cell(row, "their_root")), their_root);
    EXPECT_EQ(text(cell(row, "our_root")), their_root);
    EXPECT_EQ(cell(row, "rows_added").as_number(), expected[i].added);
    EXPECT_EQ(text(cell(row, "status")), "in-sync");
    EXPECT_EQ(text(cell(row, "note")), "capless /dnx");
    EXPECT_EQ(text(cell(row, "by_cell")), "tarnwick-mcp:" + chassis::chassis_name());
    // "at" is checked only for being positive.
    EXPECT_GT(cell(row, "at").as_number().value_or(0), 0);
  }
}

// The authority holds all three tables. The spoke holds only an empty livery table, with no
// dns.qrm and no plans.qrm.
TEST_F(PullTest, PlansAndLiveryNeedACapabilityAndASeededReplica) {
  write_text_rows(path("dns.qrm"), kDnsColumns, {{"phonebook", "127.0.0.1:7070", "wg0"}});
  write_text_rows(path("livery.qrm"), kLiveryColumns,
                  {{"card", "texto", "SMS", ""}, {"motto", "", "ring ring", ""}});
  write_plan_rows(root(), {{"plan", "wide", "phone_dir"}});
  write_text_rows(spoke("livery.qrm"), kLiveryColumns, {});
  AuthorityDoor door(authority_answer);

  // Without a capability only dns is pulled; its replica is absent here too.
  Outcome capless = pull(door, {});
  // With no cap, only dns is attempted, and it is refused because the spoke has no dns replica.
  // The door sees exactly one request, and a single refused row is logged with a null "since" and
  // an empty "our_root".
  EXPECT_EQ(capless.exit_code, 1);
  EXPECT_EQ(capless.out, "");
  const std::string dns_absent =
      "dns.qrm is absent on this chassis: a replica is seeded once, "
      "then pulled";
  EXPECT_EQ(capless.err,
            "tarnwick-mcp: phonebook views (nearest first): " + view(door) +
                "\ntarnwick-mcp: pull dns: every view refused (" + view(door) + ": " + dns_absent +
                ") (the replica stands until the dnx-pull aura fires door.pull again)\n"
                "tarnwick-mcp: pull plans: held until a cap is present (VELMARA_CAP)\n"
                "tarnwick-mcp: pull livery: held until a cap is present (VELMARA_CAP)\n");
  EXPECT_EQ(door.requests(), 1);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(text(cell(log()[0], "status")), "refused");
  EXPECT_EQ(text(cell(log()[0], "note")), view(door) + ": " + dns_absent);
  EXPECT_TRUE(cell(log()[0], "since").is_null());
  EXPECT_EQ(text(cell(log()[0], "our_root")), "");

  // A comma-separated list selects the tables. With a cap, livery lands 2 rows into its empty
  // seed. Plans is refused because the spoke has no plans.qrm, and the pull does not create one.
  // The exit code is still 1 because one table failed.
  Outcome capped = pull(door, {"livery,plans"}, {{"VELMARA_CAP", "tok-1"}});
  EXPECT_EQ(capped.exit_code, 1);
  EXPECT_EQ(capped.out,
            "livery\t+2\tin-sync\t" + root_of(path("livery.qrm")) + "\t" + view(door) + "\n");
  EXPECT_NE(capped.err.find("tarnwick-mcp: pull plans: every view refused (" + view(door) +
                            ": plans.qrm is absent on this chassis: a replica is seeded once, "
                            "then pulled)"),
            std::string::npos)
      << capped.err;
  EXPECT_EQ(rows_of(spoke("livery.qrm")), rows_of(path("livery.qrm")));
  EXPECT_FALSE(platform::path_exists(spoke("plans.qrm")));
  const std::vector<wire::JsonValue> logged = log();
  // The log now holds three rows: the earlier dns refusal, then livery, then plans. The landed
  // livery row has a null note.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(text(cell(logged[1], "table")), "livery");
  EXPECT_TRUE(cell(logged[1], "note").is_null());
  EXPECT_EQ(text(cell(logged[2], "table")), "plans");
  EXPECT_EQ(text(cell(logged[2], "status")), "refused");
}

TEST_F(PullTest, TheAuthoritysRefusalsAndFailuresAreTheViewsErrors) {
  // The spoke has empty dns and plans replicas, so each case fails only because of the authority's
  // reply, not because a replica is absent.
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {});
  write_plan_rows(spoke_.path(), {});
  struct Case {
    const char* label;
    std::string table;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"a refused dns pull", "dns", http(401, R"({"error":"not this plane","card":"REFUSÉ"})"),
       R"(authority HTTP 401: {"error":"not this plane","card":"REFUSÉ"})"},
      {"a dns reply without a root", "dns", http(200, R"({"rows":[]})"),
       "authority /dnx reply carries no root"},
      {"a failed table_pull", "plans", http(500, "{}"), "authority HTTP 500"},
      {"a refused table_pull", "plans",
       http(200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":)"
                 R"({"error":"not this role: table_pull is served by the authority"}}})"),
       "not this role: table_pull is served by the authority"},
      {"rows that are not this table's", "plans",
       http(200, R"({"result":{"structuredContent":{"root":")" + std::string(64, 'f') +
                     R"(","rows":[{"kind":["x"]}]}}})"),
       "kind: unsupported cell shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The log size is taken before each case so that every case can be shown to add exactly one
    // row.
    const std::size_t logged = log().size();
    // Every request gets the same canned reply, whatever its line or body. The door is dropped at
    // the end of each iteration.
    AuthorityDoor door([&](const std::string&, const std::string&) { return c.reply; });
    Outcome run = pull(door, {c.table}, {{"VELMARA_CAP", "tok-1"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tarnwick-mcp: pull " + c.table + ": every view refused (" + view(door) +
                           ": " + c.error + ") (the replica stands"),
              std::string::npos)
        << run.err;
    const std::vector<wire::JsonValue> rows = log();
    ASSERT_EQ(rows.size(), logged + 1);
    const wire::JsonValue& row = rows.back();
    EXPECT_EQ(text(cell(row, "status")), "refused");
    EXPECT_EQ(text(cell(row, "source")), door.address());
    // A refused pull logs the spoke's current root of that table as "since", an empty "their_root"
    // and 0 rows added.
    EXPECT_EQ(text(cell(row, "since")), root_of(spoke(c.table + ".qrm")));
    EXPECT_EQ(text(cell(row, "their_root")), "");
    EXPECT_EQ(cell(row, "rows_added").as_number(), 0);
  }
}

TEST_F(PullTest, ArgumentErrorsAreUsageFailures) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"pull", "dns,mail"}, "pull mail: not a replicated world; the set is dns, plans, livery"},
      {{"pull", "dns", "--table"}, "pull --table needs a table name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // No --from is passed. The argument errors are reported first, with exit code 2, and no
    // replica.qrm is created.
    Outcome run = run_server(c.args, "", spoke_env());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tarnwick-mcp: " + std::string(c.error) + "\n");
  }
  EXPECT_FALSE(platform::path_exists(spoke("replica.qrm")));
}

// A spoke whose phonebook has no row cannot pull: every table counts as not landed. `pull` is
// recognised alone as with further arguments.
TEST_F(PullTest, AnUnresolvedPhonebookLandsNothing) {
  // The spoke's dns table lacks a 'phonebook' row, so no view can be found. Both argument lists
  // fail the same way without writing to the log.
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {{"door", "10.0.0.8:7070", "lan"}});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"pull"}, {"pull", "dns"}}) {
    SCOPED_TRACE(args.size());
    Outcome run = run_server(args, "", spoke_env());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tarnwick-mcp: dnx pull: phonebook unresolved (dns.qrm has no live name "
              "'phonebook')\n");
  }
  EXPECT_FALSE(platform::path_exists(spoke("replica.qrm")));
}

// ---- The start-up pull of a spoke -------------------------------------------------------------

// A spoke's stdio server, its standard error read as it comes.
class Spoke {
 public:
  // The built server is started as a stdio spoke with the given environment. If spawning fails, a
  // non-fatal failure is recorded and child_ stays default-constructed.
  explicit Spoke(const Env& env) {
    auto options =
        test_support::clean_child(server_binary(), {"serve", "--stdio", "--role", "spoke"}, env);
    auto child = platform::Child::spawn(options);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
  }
  // Standard error up to and including the line that contains `text` (a safety-net limit).
  std::string error_through(const std::string& text) {
    // Stderr is read into err_ until `text` appears, 60 seconds pass, or a read reports anything
    // other than data. All of err_ is returned, including any bytes a read brought in after the
    // matching line.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (err_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto got = child_.read_stderr(err_, left);
      if (!got || *got != platform::ReadOutcome::kData) break;
    }
    return err_;
  }
  // Sends one message and returns the response line ("" when none comes).
  std::string ask(const std::string& message) {
    // The message is sent as one line. Reading continues until out_ holds a newline; the first
    // line is then returned and removed together with its newline, so any bytes after it wait for
    // the next ask.
    EXPECT_TRUE(child_.write_stdin(message + "\n").has_value());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      auto got = child_.read_stdout(out_, left);
      if (!got || *got != platform::ReadOutcome::kData) return "";
    }
    std::string line = out_.substr(0, out_.find('\n'));
    out_.erase(0, line.size() + 1);
    return line;
  }
  // Ends standard input; the exit code, or -1 when the server is still running after `limit`.
  int finish(std::chrono::milliseconds limit) {
    // Closing stdin ends the stdio session. -1 is returned when waiting fails or the child is
    // still running. A signal death is reported as the negated signal number, so signal 9 gives
    // -9.
    child_.close_stdin();
    auto status = child_.wait(limit);
    if (!status || !*status) return -1;
    return (*status)->exited ? (*status)->code : -(*status)->signal;
  }

 private:
  platform::Child child_;
  std::string out_;
  std::string err_;
};

TEST_F(PullTest, ASpokePullsDnsAtStartAndSaysWhatLanded) {
  AuthorityDoor door(authority_answer);
  // The phonebook row points at the door, and it is the same in both roots. The authority has one
  // row more, so the start-up pull adds 1.
  const std::vector<std::string> phonebook = {"phonebook", door.address(), "wg0"};
  write_text_rows(path("dns.qrm"), kDnsColumns, {phonebook, {"x", "10.0.0.9:1", "lan"}});
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {phonebook});

  Spoke server(spoke_env({{"ORVANE_PHONE", "alice"}}));
  // A view resolved from the phonebook is shown with the row's scope ("wg0") where a --from view
  // shows "--from".
  const std::string shown = door.address() + " (wg0, " +
                            std::string(dnsx::route_word(dnsx::route_class(door.address()))) + ")";
  const std::string root = root_of(path("dns.qrm"));
  const std::string err = server.error_through("dnx pull dns");
  EXPECT_EQ(err,
            "tarnwick-mcp: role spoke, from --role\n"
            "tarnwick-mcp: chassis root " +
                spoke_.path() +
                "\n"
                "tarnwick-mcp: no livery.qrm: the built-in livery\n"
                "tarnwick-mcp: no VELMARA_CAP; dns pulls capless over /dnx, plans and livery held "
                "until a cap is present\n"
                "tarnwick-mcp: phonebook views (nearest first): " +
                shown + "\ntarnwick-mcp: dnx pull dns · +1 · in-sync · " + root + " · " + shown +
                "\n");
  // The spoke's plans.qrm is a replica: computing a plan seeds none.
  const std::string listed = server.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // tools/list still offers phone_dir, yet the check after the session ends shows that no
  // plans.qrm was written on the spoke.
  EXPECT_NE(listed.find(R"("name":"phone_dir")"), std::string::npos) << listed;
  EXPECT_EQ(server.finish(30s), 0);
  EXPECT_EQ(rows_of(spoke("dns.qrm")), rows_of(path("dns.qrm")));
  EXPECT_FALSE(platform::path_exists(spoke("plans.qrm")));
}

TEST_F(PullTest, ASpokeHoldingACapabilityPullsTheWholeSetAtStart) {
  AuthorityDoor door(authority_answer);
  const std::vector<std::string> phonebook = {"phonebook", door.address(), "wg0"};
  write_text_rows(path("dns.qrm"), kDnsColumns, {phonebook, {"x", "10.0.0.9:1", "lan"}});
  write_text_rows(path("livery.qrm"), kLiveryColumns,
                  {{"card", "texto", "SMS", ""}, {"motto", "", "ring ring", ""}});
  // The authority gets one plan row and the spoke an empty plans replica, so plans adds 1
  // alongside dns (+1) and livery (+2).
  write_plan_rows(root(), {{"map", "agent", "user"}});
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {phonebook});
  write_text_rows(spoke("livery.qrm"), kLiveryColumns, {});
  write_plan_rows(spoke_.path(), {});

  Spoke server(spoke_env({{"VELMARA_CAP", "tok-1"}}));
  // Reading stops at the livery line, which is the last of the three checks below.
  const std::string err = server.error_through("dnx pull livery");
  EXPECT_EQ(err.find("no VELMARA_CAP"), std::string::npos) << err;
  struct Pulled {
    const char* table;
    int added;
  };
  for (const Pulled& pulled : {Pulled{"dns", 1}, Pulled{"plans", 1}, Pulled{"livery", 2}}) {
    const std::string table = pulled.table;
    EXPECT_NE(err.find("tarnwick-mcp: dnx pull " + table + " · +" + std::to_string(pulled.added) +
                       " · in-sync · " + root_of(path(table + ".qrm")) + " · "),
              std::string::npos)
        << err;
    EXPECT_EQ(rows_of(spoke(table + ".qrm")), rows_of(path(table + ".qrm")));
  }
  EXPECT_EQ(server.finish(30s), 0);
  // Each of the three tables logs one row.
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(PullTest, ASpokeWhoseTablesDidNotLandSaysHowMany) {
  // Every request gets a 500. Without a cap only dns is tried, so one table fails to land and
  // exactly one request reaches the door.
  AuthorityDoor door([](const std::string&, const std::string&) { return http(500, "{}"); });
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {{"phonebook", door.address(), "wg0"}});

  Spoke server(spoke_env());
  const std::string err = server.error_through("did not land");
  EXPECT_NE(err.find("tarnwick-mcp: pull dns: every view refused (" + door.address() + " (wg0, " +
                     std::string(dnsx::route_word(dnsx::route_class(door.address()))) +
                     "): authority HTTP 500: {}) (the replica stands until the dnx-pull aura "
                     "fires door.pull again)\n"
                     "tarnwick-mcp: dnx pull: 1 table(s) did not land at start; the dnx-pull "
                     "aura owns the retry\n"),
            std::string::npos)
      << err;
  // A failed start-up pull still lets the session end with exit code 0.
  EXPECT_EQ(server.finish(30s), 0);
  EXPECT_EQ(door.requests(), 1);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(text(cell(log()[0], "status")), "refused");
}

// The pull waits up to 30 seconds for an authority that accepted and never answers; the server
// still ends as soon as its session does.
TEST_F(PullTest, ASlowAuthorityDoesNotKeepTheSpokeAlive) {
  // The door accepts and never answers. Once its request has arrived, the test ends the session
  // and requires the server to exit within 20 seconds. No replica.qrm appears, because the pull
  // never finished.
  AuthorityDoor door([](const std::string&, const std::string&) { return std::nullopt; });
  write_text_rows(spoke("dns.qrm"), kDnsColumns, {{"phonebook", door.address(), "wg0"}});

  Spoke server(spoke_env());
  ASSERT_TRUE(door.wait_for_requests(1));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(server.finish(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_FALSE(platform::path_exists(spoke("replica.qrm")));
}

}  // namespace
}  // namespace tarnwick_mcp::testing
