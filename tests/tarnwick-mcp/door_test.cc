// The door through real sockets: the built server run as `serve --http` and spoken to with a
// raw client that checks every byte, and the door served in this process where a test needs
// short time limits, a worker that fails to start, or a peer address other than loopback.
#include "tarnwick-mcp/door/door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <thread>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "door_process.h"
#include "fake_door.h"
#include "hashing/sha256.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/authority/answer.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/door/http.h"
#include "tarnwick-mcp/startup/cli.h"
#include "tests/support/child_environment.h"
#include "velmara-wire/jsonrpc.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;

// The id is a default `JsonValue` and the code is -32001. This is the reply expected for every
// capability refusal in these tests.
std::string unauthorized(std::string_view message) {
  return http_response(401, velmara::write_response(velmara::error_response(
                                wire::JsonValue(), -32001, std::string(message))));
}

// The health body given to callers that are not fleet peers. The full body is built in the health
// test.
const std::string kShortHealth = R"({"ok":true,"product":"vozidorizu.mcp"})";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// The server starts lazily on the first `port()` or `server()` call and is shared by the rest of
// the test. `tokens_` numbers each capability so that tokens and labels never repeat within a
// test.
class Door : public ChassisTest {
 protected:
  // A capability of alice in caps.qrm; its token.
  std::string capability(const std::string& plan, std::optional<std::int64_t> per_minute = {},
                         bool single_use = false) {
    ++tokens_;
    return add_capability("vm_door_" + std::to_string(tokens_), "door-" + std::to_string(tokens_),
                          "alice", plan, per_minute, single_use);
  }

  void dns_rows(const std::vector<std::vector<std::string>>& rows) {
    write_text_rows(path("dns.qrm"), {"name", "value", "scope"}, rows);
  }

  // Only the first call starts a server, so the role passed then holds for the whole test.
  DoorProcess& server(const std::string& role = "authority") {
    if (!server_) server_.emplace(root(), role);
    return *server_;
  }
  std::uint16_t port() { return server().port(); }

  std::optional<DoorProcess> server_;

 private:
  int tokens_ = 0;
};

// Routing looks at prefixes of the raw request line. `/healthz` is served as health, a lowercase
// method gets 405, and a POST to any path goes to the capability check. A header block with no
// blank line is closed by the server with no reply.
TEST_F(Door, RoutesAnswerByPrefixOfTheRawRequestLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /health HTTP/1.1\r\nHost: door\r\n\r\n", http_response(200, kShortHealth)},
      {"GET /healthz HTTP/1.1\r\n\r\n", http_response(200, kShortHealth)},
      {"GET /health HTTP/1.1\r\n", ""},  // the header block never ends: no answer
      {"get /health HTTP/1.1\r\n\r\n", http_response(405, "{}")},
      {"GET / HTTP/1.1\r\n\r\n", http_response(405, "{}")},
      {"PUT / HTTP/1.1\r\n\r\n", http_response(405, "{}")},
      {"HEAD /health HTTP/1.1\r\n\r\n", http_response(405, "{}")},
      {"POST /anything HTTP/1.1\r\n\r\n", unauthorized("no capability presented")},
      {"\r\n\r\n", http_response(405, "{}")},
  };
  for (const auto& [request, response] : cases) {
    EXPECT_EQ(round_trip(port(), request), response) << request;
  }
}

// The edition is the first 8 hex digits of the SHA-256 of the server binary. Each role gets its
// own chassis root, so one role's dns table does not reach the next.
TEST_F(Door, HealthIsFullOnlyForAFleetPeerOfThePullLayers) {
  std::ifstream binary(server_binary(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(binary), {}};
  ASSERT_FALSE(bytes.empty());
  const std::string edition = qrm::sha256_hex(std::string_view(bytes)).substr(0, 8);
  struct Case {
    std::string role, product;
  };
  for (const Case& c : {Case{"authority", "vozidorizu.mcp"}, Case{"spoke", "vozidorizu.mcp"},
                        Case{"hub", "quillos.mcp"}}) {
    SCOPED_TRACE(c.role);
    const std::string full = R"({"ok":true,"server":"velmara-mobile/)" + c.role +
                             R"(","version":"0.3.0","chassis":")" + chassis::chassis_name() +
                             R"(","role":")" + c.role + R"(","edition":")" + edition +
                             R"(","wire":"0.2.0","product":")" + c.product + R"("})";
    const std::string shorter = R"({"ok":true,"product":")" + c.product + R"("})";
    const std::string health = "GET /health HTTP/1.1\r\n\r\n";
    TempRoot chassis_root;
    DoorProcess door(chassis_root.path(), c.role);
    // No dns table, then loopback listed on layers that do not pull, then on one that does.
    EXPECT_EQ(body_of(round_trip(door.port(), health)), shorter);
    write_text_rows(chassis_root.path() + "/dns.qrm", {"name", "value", "scope"},
                    {{"here", "127.0.0.1", "wan"},
                     {"here", "127.0.0.2", "lan"},
                     {"here", "127.0.0.1:7070", ""}});
    EXPECT_EQ(body_of(round_trip(door.port(), health)), shorter);
    // This write replaces the table. The value's spaces and port are trimmed away, and loopback on
    // lan is enough for the full body.
    write_text_rows(chassis_root.path() + "/dns.qrm", {"name", "value", "scope"},
                    {{"here", " 127.0.0.1:7070 ", "lan"}});
    EXPECT_EQ(round_trip(door.port(), health), http_response(200, full));
  }
}

TEST_F(Door, TheNameTableIsServedToFleetPeersOnly) {
  const std::string dnx = "GET /dnx HTTP/1.1\r\n\r\n";
  // Loopback on no pull layer: refused, and billed to dnx_pull with the caller's address.
  dns_rows({{"phonebook", "127.0.0.1:7070", "wan"}});
  // Loopback is on wan only here, so the pull is refused and billed as the first row of calls.qrm.
  const std::string refused = round_trip(port(), dnx);
  ASSERT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  auto body = wire::json_parse(body_of(refused));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*wire::json_member(*body, "error"), wire::JsonValue("not this plane"));
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(cell(rows[0], "verb")), "dnx_pull");
  EXPECT_EQ(text(cell(rows[0], "peer")), "127.0.0.1");

  // On the lan layer: every live row, then none once the puller holds them all.
  dns_rows({{"door", "127.0.0.1", "lan"}});
  // After the table is rewritten with loopback on lan, the pull is served: two rows and a null
  // `since`.
  const std::string served = round_trip(port(), dnx);
  ASSERT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
  auto answer = wire::json_parse(body_of(served));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*wire::json_member(*answer, "table"), wire::JsonValue("dns"));
  EXPECT_TRUE(wire::json_member(*answer, "since")->is_null());
  EXPECT_EQ(wire::json_member(*answer, "rows")->as_array()->size(), 2u);
  const std::string root = *wire::json_member(*answer, "root")->as_string();
  // Pulling again with the returned root as `since` yields no rows. The calls.qrm count stays at
  // 1, so served pulls add no row.
  auto again =
      wire::json_parse(body_of(round_trip(port(), "GET /dnx?since=" + root + " HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(wire::json_member(*again, "rows")->as_array()->size(), 0u);
  EXPECT_EQ(rows_of(path("calls.qrm")).size(), 1u);
}

TEST_F(Door, TheHeaderBlockMayFillOneMebibyteAndNotOneByteMore) {
  const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  // The request line plus the padded header fill exactly `kMaxHeaderBytes`. The closing CRLF CRLF
  // is then sent separately and is not counted.
  const std::string at_limit = start + std::string(kMaxHeaderBytes - start.size(), 'a');
  {
    Client client(port());
    ASSERT_TRUE(client.send(at_limit));
    ASSERT_TRUE(client.send("\r\n\r\n"));
    EXPECT_EQ(client.receive_all(), http_response(200, kShortHealth));
  }
  {
    Client client(port());
    // The blank line never arrives, so the 413 must come as soon as the count passes the limit by
    // one byte.
    ASSERT_TRUE(client.send(at_limit + "a"));
    EXPECT_EQ(client.receive_all(), http_response(413, "{}"));
  }
}

TEST_F(Door, ADeclaredBodyOverFourMebibytesIsRefusedBeforeItIsSent) {
  const std::string token = capability("user");
  {
    // Nothing of the body is sent: only a refusal made before reading it can answer.
    Client client(port());
    // 4194305 is one byte over the 4194304 limit. The declared length alone earns the 413.
    ASSERT_TRUE(
        client.send("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n" + bearer(token) + "\r\n"));
    EXPECT_EQ(client.receive_all(), http_response(413, "{}"));
  }
  // Exactly the limit: a ping padded to 4194304 bytes is answered.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":""})";
  // Inserting at `size() - 2` puts the padding between the quotes of `"pad":""`, so the JSON stays
  // valid and the body totals exactly `kMaxBodyBytes`.
  body.insert(body.size() - 2, std::string(kMaxBodyBytes - body.size(), 'p'));
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(round_trip(port(), post(body, bearer(token))), http_response(200, kPong));
}

TEST_F(Door, ContentLengthDecidesHowMuchOfTheBodyIsRead) {
  const std::string token = capability("user");
  // Twelve bytes are a JSON object with neither id nor method (answered with nothing, 202);
  // more, or none, are not JSON (400).
  const std::string body = R"({"a":123456}trailing bytes)";
  const std::string accepted = http_response(202, "");
  // This is the parse error for an empty text. Every case expecting it therefore read no body at
  // all.
  const std::string parse_error = http_response(
      400, velmara::write_response(velmara::parse_error_response(wire::json_parse("").error())));
  // The plus sign and surrounding spaces are accepted, the header name matches in any case, and
  // the first of two lengths wins. A negative, trailing-garbage, sign-only or over-large value
  // (2^64 + 12, which wraps to 12 in 64 bits) counts as no length, as does a missing header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Length: 12\r\n", accepted},
      {"Content-Length: +12\r\n", accepted},
      {"content-length:   12  \r\n", accepted},
      {"Content-Length: 12\r\nContent-Length: 26\r\n", accepted},
      {"Content-Length: -5\r\n", parse_error},
      {"Content-Length: 12abc\r\n", parse_error},
      {"Content-Length: +\r\n", parse_error},
      {"Content-Length: 18446744073709551628\r\n", parse_error},
      {"", parse_error},
  };
  for (const auto& [length, response] : cases) {
    const std::string request = "POST / HTTP/1.1\r\n" + length + bearer(token) + "\r\n" + body;
    EXPECT_EQ(round_trip(port(), request), response) << length;
  }
  // A body cut short by the peer is answered with what arrived.
  const std::string request =
      "POST / HTTP/1.1\r\nContent-Length: 400\r\n" + bearer(token) + "\r\n" + kPing;
  // Only `kPing` follows a declared 400 bytes. The half-close in `round_trip` ends the body early,
  // and the ping is still answered.
  EXPECT_EQ(round_trip(port(), request), http_response(200, kPong));
}

TEST_F(Door, TheFirstUsableBearerAuthorizationIsTheCapability) {
  const std::string token = capability("user");
  const std::string ping7 = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string pong7 = http_response(200, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // The first Authorization header carrying `Bearer` and a non-empty token is used, and Basic or
  // empty Bearer headers before it are skipped. The header name matches in any case and the token
  // is trimmed, but the scheme is case-sensitive: lowercase `bearer` is not used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bearer(token), pong7},
      {"Authorization: Basic YWxpY2U6eA==\r\n" + bearer(token), pong7},
      {"Authorization: Bearer\r\n" + bearer(token), pong7},
      {"authorization:Bearer   " + token + "  \r\n", pong7},
      {"Authorization: Bearer\r\n", unauthorized("no capability presented")},
      {"Authorization: Bearer    \r\n", unauthorized("no capability presented")},
      {"Authorization: Basic YWxpY2U6eA==\r\n", unauthorized("no capability presented")},
      {"Authorization: bearer " + token + "\r\n", unauthorized("no capability presented")},
      {"", unauthorized("no capability presented")},
      {bearer("vm_nobody_minted_this"), unauthorized("no such capability")},
  };
  for (const auto& [headers, response] : cases) {
    EXPECT_EQ(round_trip(port(), post(ping7, headers)), response) << headers;
  }
}

TEST_F(Door, ANotificationIsAcceptedWithAnEmptyBody) {
  const std::string token = capability("user");
  // The exact bytes show a 202 with a zero Content-Length, the JSON content type, and `Connection:
  // close`.
  EXPECT_EQ(round_trip(port(), post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                    bearer(token))),
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Server: velmara-mobile\r\nConnection: close\r\n\r\n");
}

TEST_F(Door, ARefusedCapabilityIsBilledToTheDoorAndNeverWrittenDown) {
  const std::string token = capability("user");
  const std::string unknown = "vm_secret_token_nobody_minted";
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"phone_dir","arguments":{}}})";
  // The id is not read before the capability is: the error carries null.
  EXPECT_EQ(round_trip(port(), post(call, bearer(unknown))), unauthorized("no such capability"));
  EXPECT_EQ(round_trip(port(), post(call, "")), unauthorized("no capability presented"));
  // The third request, with a real token, is admitted; the two before it were refused.
  const std::string answered = round_trip(port(), post(call, bearer(token)));
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;

  // The two refusals are billed as verb `door` with empty args, status err, a null orient_hash,
  // and the refusal in warden_verdict. The admitted call is billed under its tool with the
  // `0x`-prefixed token hash.
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(cell(rows[i], "verb")), "door");
    EXPECT_EQ(text(cell(rows[i], "args")), "{}");
    EXPECT_EQ(text(cell(rows[i], "status")), "err");
    EXPECT_EQ(cell(rows[i], "orient_hash"), wire::JsonValue());
    EXPECT_EQ(text(cell(rows[i], "peer")), "127.0.0.1");
  }
  EXPECT_EQ(text(cell(rows[0], "warden_verdict")), "refused:no such capability");
  EXPECT_EQ(text(cell(rows[1], "warden_verdict")), "refused:no capability presented");
  // The admitted call is billed to its capability, with the door's caller as its peer.
  EXPECT_EQ(text(cell(rows[2], "verb")), "phone_dir");
  EXPECT_EQ(text(cell(rows[2], "orient_hash")), "0x" + qrm::sha256_hex(std::string_view(token)));
  EXPECT_EQ(text(cell(rows[2], "peer")), "127.0.0.1");

  // After the server stops, neither token may appear in its stderr or in any file directly under
  // the root. `directory_iterator` does not descend into subdirectories.
  const std::string err = server().stop();
  for (const std::string& secret : {unknown, token}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
  }
}

// Many requests at once on one capability: its gates still count every request exactly once.
TEST_F(Door, ParallelCallsOnOneCapabilityKeepItsSingleUseAndCeiling) {
  // `admitted` is how many of the parallel calls get through. `refusal` is the exact
  // structuredContent error that each of the others carries.
  struct Case {
    const char* name;
    std::optional<std::int64_t> per_minute;
    bool single_use;
    std::size_t admitted;
    std::string refusal;
  };
  const Case cases[] = {
      {"single use", std::nullopt, true, 1, "cap-spent"},
      {"three a minute", 3, false, 3, "rate ceiling exceeded: per_minute=3"},
  };
  // With 12 calls, the single-use case must admit 1 and refuse 11, and the three-a-minute case
  // must admit 3 and refuse 9.
  constexpr std::size_t kCalls = 12;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_dir","arguments":{}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = capability("user", c.per_minute, c.single_use);
    const std::uint16_t door = port();
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < kCalls; ++i) {
      // Each task opens its own connection. The captured `door`, `call` and `token` live until
      // every future is read below in the same iteration.
      answers.push_back(std::async(std::launch::async, [&] {
        return body_of(round_trip(door, post(call, bearer(token))));
      }));
    }
    std::size_t admitted = 0, refused = 0;
    for (auto& answer : answers) {
      // Refusals arrive inside a JSON-RPC result, not as HTTP errors, so every answer must carry
      // `result`.
      auto response = wire::json_parse(answer.get());
      ASSERT_TRUE(response.has_value());
      const wire::JsonValue* result = wire::json_member(*response, "result");
      ASSERT_NE(result, nullptr) << wire::json_write(*response);
      const wire::JsonValue* error =
          wire::json_member(*wire::json_member(*result, "structuredContent"), "error");
      // Any answer other than the exact refusal text counts as admitted.
      if (error && *error == wire::JsonValue(c.refusal)) {
        ++refused;
      } else {
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(refused, kCalls - c.admitted);
    const std::string hash = "0x" + qrm::sha256_hex(std::string_view(token));
    std::size_t billed = 0;
    // Rows from the earlier case carry another token's hash and are not counted. The check shows
    // that every call, refused or admitted, is billed to this capability.
    for (const auto& row : rows_of(path("calls.qrm")))
      billed += text(cell(row, "orient_hash")) == hash;
    EXPECT_EQ(billed, kCalls);
  }
}

// More connections than workers: the ones that find every worker busy wait in the backlog, and
// every one is answered once workers come free.
TEST_F(Door, MoreConnectionsThanWorkersAreAllAnswered) {
  // The worker count comes from the default `DoorLimits`.
  const std::size_t workers = DoorLimits{}.workers;
  // The first connections hold every worker, waiting for a request that comes last.
  std::vector<Client> holders;
  for (std::size_t i = 0; i < workers; ++i) {
    holders.emplace_back(port());
    // No CRLF is sent yet, so each holder keeps a worker waiting for the rest of its request line.
    ASSERT_TRUE(holders.back().send("GET /health"));
  }
  std::vector<Client> waiting;
  // Eight more connections than workers, each with a complete request, queue behind the holders.
  for (std::size_t i = 0; i < workers + 8; ++i) {
    waiting.emplace_back(port());
    ASSERT_TRUE(waiting.back().send("GET /health HTTP/1.1\r\n\r\n"));
  }
  // Completing the holders' requests frees the workers. Every waiting client must then be served
  // too.
  for (Client& holder : holders) ASSERT_TRUE(holder.send(" HTTP/1.1\r\n\r\n"));
  for (Client& client : holders) EXPECT_EQ(client.receive_all(), http_response(200, kShortHealth));
  for (Client& client : waiting) EXPECT_EQ(client.receive_all(), http_response(200, kShortHealth));
}

TEST_F(Door, AnAddressThatCannotBeBoundEndsTheServerWithTwo) {
  // `taken` stays bound for the whole loop, so binding its port fails with "Address already in
  // use". An address with no port fails with "Invalid argument".
  auto taken = platform::TcpListener::listen(loopback(0));
  ASSERT_TRUE(taken.has_value());
  const std::string busy = "127.0.0.1:" + std::to_string(taken->local_address()->port);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {busy, "Address already in use"},
      {"127.0.0.1", "Invalid argument"},
  };
  for (const auto& [address, cause] : cases) {
    Outcome o = run_server({"serve", "--http", address, "--role", "authority"}, "",
                           {{"DORSK_ROOT", root()}});
    // Exit code 2 and no stdout. Stderr starts with the role line and ends with the bind failure.
    EXPECT_EQ(o.exit_code, 2);
    // After the start-up lines (role, root, tables), the bind failure is the last word.
    EXPECT_TRUE(o.err.starts_with("tarnwick-mcp: role authority, from --role\n")) << o.err;
    EXPECT_TRUE(o.err.ends_with("\ntarnwick-mcp: bind " + address + ": " + cause + "\n")) << o.err;
    EXPECT_EQ(o.err.find("the door is open"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// The door served in this process, with limits of the test's choosing, until the test ends.
class InProcessDoor {
 public:
  // The listener is bound here, on a system-chosen loopback port, before the thread starts, so
  // `port()` is usable at once. `state` is held by reference and must outlive the door.
  InProcessDoor(const ServerState& state, DoorLimits limits) : limits_(std::move(limits)) {
    auto listener = platform::TcpListener::listen(loopback(0));
    EXPECT_TRUE(listener.has_value());
    // If listening fails, the port stays 0 and no thread is started.
    if (!listener) return;
    port_ = listener->local_address()->port;
    thread_ =
        std::jthread([this, &state, listener = std::move(*listener)](std::stop_token stop) mutable {
          // The `jthread`'s stop token is what ends `serve_door` when the door is destroyed.
          serve_door(state, listener, limits_, stop);
        });
  }
  std::uint16_t port() const { return port_; }

 private:
  DoorLimits limits_;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: stopped and joined before the limits go
};

class DoorServed : public Door {
 protected:
  // The base setup runs first so that the chassis root exists before an authority state is opened
  // on it.
  void SetUp() override {
    Door::SetUp();
    auto opened = open_server_state(velmara::Role::kAuthority);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    state_ = std::move(*opened);
  }
  ServerState state_;
};

TEST_F(DoorServed, ASlowPeerIsCutOffWithoutAnAnswer) {
  struct Case {
    const char* name;
    platform::Milliseconds receive_timeout, request_deadline;
    platform::Milliseconds pause;  // between the bytes the peer trickles
  };
  // Each limit alone must end the request well inside kSafety: the other is far beyond it.
  const Case cases[] = {
      {"silent past the receive time-out", 300ms, 600s, 600s},
      {"trickling past the request deadline", 600s, 1000ms, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorLimits limits;
    limits.receive_timeout = c.receive_timeout;
    limits.request_deadline = c.request_deadline;
    InProcessDoor door(state_, limits);
    auto connected = platform::TcpConnection::connect(loopback(door.port()), kSafety);
    ASSERT_TRUE(connected.has_value());
    const auto started = std::chrono::steady_clock::now();
    const std::string request = "GET /health HTTP/1.1\r\nX-Pad: ";
    std::string answer;
    // Each pass waits up to `pause` for data. On a time-out it sends the next byte, and it stops
    // on end of stream or any other error.
    for (std::size_t sent = 0;; ++sent) {
      std::array<char, 256> buffer;
      // `std::min` clamps the 600 s pause to `kSafety`, so the wait itself stays bounded.
      auto got = connected->receive(buffer, std::min(c.pause, kSafety));
      if (got && *got > 0) {
        answer.append(buffer.data(), *got);
        continue;
      }
      // The server's end shows as the end of the stream, or as a reset.
      if (got || got.error().code != ETIMEDOUT) break;
      ASSERT_LT(std::chrono::steady_clock::now() - started, kSafety) << "never cut off";
      // Cycling through `request` yields a single CRLF but never a blank line, so the header block
      // never ends.
      if (!connected->send_all(std::string(1, request[sent % request.size()]), kSafety)) break;
    }
    // Being cut off means the connection closed with no answer at all.
    EXPECT_EQ(answer, "");
    ASSERT_LT(std::chrono::steady_clock::now() - started, kSafety);
  }
}

TEST_F(DoorServed, AWorkerThatCannotStartCostsOnlyItsConnection) {
  DoorLimits limits;
  int starts = 0;
  // The first call declines to start a worker and later calls start a detached thread. The first
  // connection is therefore closed unanswered, while the second gets health.
  limits.start_worker = [&starts](std::function<void()> work) {
    if (starts++ == 0) return false;
    std::thread(std::move(work)).detach();
    return true;
  };
  InProcessDoor door(state_, limits);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  EXPECT_EQ(round_trip(door.port(), health), "");
  EXPECT_EQ(round_trip(door.port(), health), http_response(200, kShortHealth));
}

// A request read from bytes that are all there at once.
HttpRequest request_of(std::string bytes) {
  // Serves the string in chunks no larger than the buffer offered, then returns 0 once all bytes
  // are given.
  class Bytes : public ByteSource {
   public:
    explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t receive(std::span<char> into) override {
      const std::size_t n = std::min(into.size(), bytes_.size() - at_);
      std::copy_n(bytes_.data() + at_, n, into.data());
      at_ += n;
      return n;
    }

   private:
    std::string bytes_;
    std::size_t at_ = 0;
  } source(std::move(bytes));
  auto request = read_request(source);
  EXPECT_TRUE(request.has_value());
  // If parsing fails, the failure is recorded and a minimal GET is parsed instead, so callers
  // always get a request.
  return request ? std::move(*request) : request_of("GET / HTTP/1.1\r\n\r\n");
}

// Parses a bare IP address, with no port, as a peer address.
platform::SocketAddress ip(std::string_view text) {
  auto address = platform::parse_ip_address(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(platform::SocketAddress{});
}

// Without a dns table, or without its scope column, no address is a fleet peer. The file is then
// removed before the scoped table is written.
TEST_F(DoorServed, FleetPeersAreTheIpv4ValuesOfLiveRowsOnTheGivenLayers) {
  EXPECT_FALSE(is_fleet_peer(ip("10.0.0.5"), kPullLayers)) << "without a dns table";
  write_text_rows(path("dns.qrm"), {"name", "value"}, {{"a", "10.0.0.5"}});
  EXPECT_FALSE(is_fleet_peer(ip("10.0.0.5"), kPullLayers)) << "without a scope column";
  std::remove(path("dns.qrm").c_str());
  dns_rows({{"a", "10.0.0.5", "lan"},
            {"b", " 10.0.0.6:7070 ", "wg0"},
            {"c", "10.0.0.7", "wan"},
            {"d", "10.0.0.8", "LAN"},
            {"e", "10.0.0.9:port", "lan"},
            {"f", "peer-name", "lan"},
            {"g", "::1", "lan"},
            {"h", "[::1]:7070", "lan"},
            {"i", "10.0.0.10/24", "lan"}});
  struct Case {
    std::string peer;
    bool pull, forwarding;
  };
  // The pull layers take a (lan) and b (wg0, trimmed, numeric port dropped), and the forwarding
  // layers take b alone. wan, uppercase LAN, a non-numeric port, a prefix length, IPv6 values and
  // unlisted addresses never match.
  const Case cases[] = {
      {"10.0.0.5", true, false},  {"10.0.0.6", true, true},    {"10.0.0.7", false, false},
      {"10.0.0.8", false, false}, {"10.0.0.9", false, false},  {"10.0.0.10", false, false},
      {"::1", false, false},      {"10.0.0.50", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fleet_peer(ip(c.peer), kPullLayers), c.pull) << c.peer;
    EXPECT_EQ(is_fleet_peer(ip(c.peer), kForwardingLayers), c.forwarding) << c.peer;
  }
}

TEST_F(DoorServed, OnlyAForwardingPeerMayNameTheRealCaller) {
  dns_rows({{"relay", "10.0.0.6", "wg0"}, {"neighbour", "10.0.0.5", "lan"}});
  struct Case {
    std::string peer;
    std::vector<std::string> lines;
    std::string caller;
  };
  const Case cases[] = {
      {"10.0.0.6", {"POST /", "X-Forwarded-For: 192.0.2.4, 10.0.0.1"}, "192.0.2.4"},
      {"10.0.0.6", {"POST /", "x-forwarded-for: 2001:db8::4"}, "2001:db8::4"},
      {"10.0.0.6", {"POST /", "X-Forwarded-For: not-an-address"}, "10.0.0.6"},
      {"10.0.0.6", {"POST /", "X-Forwarded-For: "}, "10.0.0.6"},
      {"10.0.0.6", {"POST /", "X-Forwarded-For: 192.0.2.4:80"}, "10.0.0.6"},
      {"10.0.0.6", {"POST /"}, "10.0.0.6"},
      {"10.0.0.5", {"POST /", "X-Forwarded-For: 192.0.2.4"}, "10.0.0.5"},
      {"10.0.0.7", {"POST /", "X-Forwarded-For: 192.0.2.4"}, "10.0.0.7"},
      {"fe80::1", {"POST /", "X-Forwarded-For: 192.0.2.4"}, "fe80::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(caller_address(ip(c.peer), c.lines), c.caller) << c.peer;
}

TEST_F(DoorServed, TheRefusalCardNamesTheDoorAndItsLedgerRow) {
  dns_rows({{"relay", "10.0.0.6", "wg0"}});
  // A request relayed by a forwarding peer is billed to the client it names.
  const HttpRequest request = request_of("POST / HTTP/1.1\r\nX-Forwarded-For: 192.0.2.4\r\n" +
                                         bearer("vm_unknown") + "\r\n");
  DoorResponse response = answer_request(state_, request, ip("10.0.0.6"), 0);
  EXPECT_EQ(response.status, 401);
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(cell(rows[0], "peer")), "192.0.2.4");

  // `door_refusal` builds the card and also appends a ledger row, so calls.qrm grows to two rows.
  const std::string card = door_refusal(state_, "capability 'x' expired", "192.0.2.9", 0);
  // The rule under the card's title is 58 repetitions of the box-drawing dash.
  const std::string rule = [] {
    std::string out;
    for (int i = 0; i < 58; ++i) out += "─";
    return out;
  }();
  EXPECT_EQ(card, card_header(state_.livery) + "\nREFUSÉ · the door · " + chassis::chassis_name() +
                      "\n" + rule +
                      "\ncapability 'x' expired\nmint one on the chassis: tarnwick-mcp cap mint "
                      "--line <line> --plan <plan> --ttl-h <hours> --label <label>\n"
                      "❧ témoin  nobody · door · calls.qrm 1 · refused, nothing changed");
  rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(cell(rows[1], "peer")), "192.0.2.9");
  EXPECT_EQ(text(cell(rows[1], "warden_verdict")), "refused:capability 'x' expired");
}

// A door on a spoke or hub, whose authority is a fake door in this process.
class SpokeDoor : public Door {
 protected:
  // Only the role is set; every other field keeps its default.
  ServerState state(velmara::Role role) {
    ServerState s;
    s.role = role;
    return s;
  }
  // A token no test has shown the authority yet: validations are cached for the process.
  std::string fresh_token() { return "vm_spoke_" + std::to_string(++tokens_); }
  // `quote_json_text` makes the tool name, spaces included, a JSON string. The arguments are the
  // same for every call.
  static std::string call(std::string_view tool) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)" +
           wire::quote_json_text(tool) + R"(,"arguments":{"to":"bob","body":"hi"}}})";
  }

 private:
  int tokens_ = 0;
};

TEST_F(SpokeDoor, PhoneToolsAreAnsweredOfflineOnlyWhileTheAuthorityIsOutOfReach) {
  const std::string unreachable = closed_address();
  FakeDoor refusing(http_reply(401, "{}"));
  FakeDoor not_ok(http_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"ok":false}})"));
  struct Case {
    const char* name;
    velmara::Role role;
    std::string authority;
    bool token;
    std::string body;
    bool offline;
  };
  // Offline answers are given only when a spoke's authority is unreachable and the call names a
  // phone tool (trimmed, unqualified), even with no token. A hub, another tool, a ping, non-JSON,
  // a 401 from the authority, or `ok:false` in its result all end as a door refusal.
  const Case cases[] = {
      {"no capability", velmara::Role::kSpoke, unreachable, false, call("phone_text"), true},
      {"out of reach", velmara::Role::kSpoke, unreachable, true, call("phone_text"), true},
      {"name trimmed", velmara::Role::kSpoke, unreachable, true, call(" phone_inbox "), true},
      {"not a phone tool", velmara::Role::kSpoke, unreachable, true, call("chassis_fleet"), false},
      {"qualified name", velmara::Role::kSpoke, unreachable, true, call("phone.phone_text"), false},
      {"not a call", velmara::Role::kSpoke, unreachable, true, kPing, false},
      {"not JSON", velmara::Role::kSpoke, unreachable, true, "phone_text", false},
      {"a hub", velmara::Role::kHub, unreachable, true, call("phone_text"), false},
      {"refused by the door", velmara::Role::kSpoke, refusing.address(), true, call("phone_text"),
       false},
      {"refused in the result", velmara::Role::kSpoke, not_ok.address(), true, call("phone_text"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The phonebook is pointed at this case's authority before the request, so validation goes to
    // that address.
    point_phonebook(root(), {c.authority});
    const std::string token = fresh_token();
    const ServerState spoke = state(c.role);
    const std::size_t rows_before = rows_of(path("calls.qrm")).size();
    DoorResponse response = answer_request(
        spoke, request_of(post(c.body, c.token ? bearer(token) : "")), ip("10.0.0.9"), 0);
    auto rows = rows_of(path("calls.qrm"));
    ASSERT_EQ(rows.size(), rows_before + 1);
    // No dns rows exist here, so the peer is billed as connected.
    EXPECT_EQ(text(cell(rows.back(), "peer")), "10.0.0.9");
    if (c.offline) {
      EXPECT_EQ(response.status, 200);
      auto answer = wire::json_parse(response.body);
      ASSERT_TRUE(answer.has_value()) << response.body;
      const wire::JsonValue* result = wire::json_member(*answer, "result");
      ASSERT_NE(result, nullptr) << response.body;
      EXPECT_EQ(wire::json_write(*wire::json_member(*result, "structuredContent")),
                R"({"error":"authority unreachable: )" + loopback_view(c.authority) +
                    R"(","phonebook":")" + loopback_view(c.authority) + R"("})");
      // An offline answer is billed as verb `phonebook`, and structuredContent names the
      // unreachable authority twice.
      EXPECT_EQ(text(cell(rows.back(), "verb")), "phonebook");
      continue;
    }
    // The door's 401 carries what validating with the authority said.
    const std::string error =
        c.token ? validate_with_authority(fresh_token()).error() : "no capability presented";
    EXPECT_EQ(http_response(response.status, response.body), unauthorized(error));
    EXPECT_EQ(text(cell(rows.back(), "verb")), "door");
  }
}

TEST_F(SpokeDoor, AValidatedCapabilityIsForwardedOrAnsweredHereWithoutTheDoorLockHeld) {
  const ServerState spoke = state(velmara::Role::kSpoke);
  const std::string forwarded_reply = R"({"jsonrpc":"2.0", "id":7,"result":{"from":"there"}})";
  std::atomic<int> lock_held_while_asked = 0;
  FakeDoor authority([&](const std::string& request) {
    // A failed `try_lock` means the spoke held its door lock while it waited on the authority.
    if (!spoke.door_lock->try_lock()) {
      ++lock_held_while_asked;
    } else {
      spoke.door_lock->unlock();
    }
    // Validation approves the token for line alice on plan user. Any other request is answered
    // with the reply that is forwarded.
    if (request.find("cap_validate") != std::string::npos) {
      return http_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"line":"alice",)"
                             R"("plan":"user","chassis":"north","hash":""}})");
    }
    return http_reply(200, forwarded_reply);
  });
  point_phonebook(root(), {authority.address()});
  const std::string token = fresh_token();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {call("phone_text"), forwarded_reply},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kPong},
  };
  // phone_text is forwarded and its reply returned verbatim, while ping is answered by the spoke
  // itself.
  for (const auto& [body, answer] : cases) {
    DoorResponse response =
        answer_request(spoke, request_of(post(body, bearer(token))), ip("10.0.0.9"), 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, answer);
  }
  // One validation (then cached) and one forwarded call reached the authority.
  EXPECT_EQ(authority.requests().size(), 2u);
  EXPECT_EQ(lock_held_while_asked, 0);
}

TEST_F(SpokeDoor, APullRelayedToASpokeIsRefusedAndBilledToTheClientTheRelayNames) {
  dns_rows({{"relay", "10.0.0.6", "wg0"}});
  DoorResponse response = answer_request(
      state(velmara::Role::kSpoke),
      request_of("GET /dnx HTTP/1.1\r\nX-Forwarded-For: 192.0.2.4\r\n\r\n"), ip("10.0.0.6"), 0);
  EXPECT_EQ(response.status, 401);
  auto body = wire::json_parse(response.body);
  ASSERT_TRUE(body.has_value()) << response.body;
  EXPECT_EQ(*wire::json_member(*body, "error"),
            wire::JsonValue("not this role: dnx_pull is served by the authority"));
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(cell(rows[0], "verb")), "dnx_pull");
  EXPECT_EQ(text(cell(rows[0], "peer")), "192.0.2.4");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
