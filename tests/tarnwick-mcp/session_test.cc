/*
 * Black-box tests of the server's stdio mode: each test runs the built binary through
 * server_process.h, writes JSON-RPC lines to it and checks what comes back, either byte for byte
 * or by walking the parsed reply. serve_lines gives each run a fresh temporary chassis root unless
 * the test names DORSK_ROOT itself, and it expects exit code 0. The environment and arguments each
 * test passes are the only inputs the server sees, so the expected line, role and plan follow from
 * them alone.
 */
#include <gtest/gtest.h>

#include "chassis/environment.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "server_process.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "tests/support/child_environment.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

// Arguments that ask for the authority role; tests that leave --role out expect the default role
// instead.
const std::vector<std::string> kAuthority = {"serve", "--stdio", "--role", "authority"};

// Runs a session on a fresh chassis root of its own unless env names one.
std::string serve_lines(const std::string& input, const std::vector<std::string>& args = kAuthority,
                        Env env = {}) {
  // The temporary root is made even when env names one of its own; it is removed only after
  // run_server has returned, so the server has ended by then.
  TempRoot root;
  bool has_root = false;
  for (const auto& [name, value] : env) has_root = has_root || name == "DORSK_ROOT";
  // A DORSK_ROOT given by the caller wins, and the temporary root then goes unused.
  if (!has_root) env.emplace_back("DORSK_ROOT", root.path());
  // The input is written whole and then closed, so the server reads to its end and exits, and the
  // full output comes back at once.
  Outcome o = run_server(args, input, env);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  return o.out;
}

// On a parse failure the test records the failure and carries on with a default value, so later
// at() lookups yield kMissing instead of crashing.
wire::JsonValue parse(const std::string& text) {
  auto v = wire::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : wire::JsonValue();
}

// Walks a chain of object keys. Any missing step returns the shared static null value, which str()
// turns into "<not a string>", so the mismatch shows up in the expectation message.
const wire::JsonValue& at(const wire::JsonValue& v, std::initializer_list<std::string_view> path) {
  static const wire::JsonValue kMissing;
  const wire::JsonValue* cur = &v;
  for (auto key : path) {
    cur = wire::json_member(*cur, key);
    if (!cur) return kMissing;
  }
  return *cur;
}

// Counts whole pieces, not bytes, so a multi-byte glyph such as "═" can be repeated by its column
// count.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The placeholder text makes a non-string value fail a string comparison visibly.
std::string str(const wire::JsonValue& v) {
  return v.as_string() ? *v.as_string() : "<not a string>";
}

TEST(StdioSession, AnswersEachLineAsTheProtocolRequires) {
  struct Case {
    std::string in;
    std::string out;  // "" for no output at all
  };
  // What the cases pin down: a request without an id gets no output even when its method is
  // unknown, and notifications/ methods get none even with an id. A method that is not a string is
  // reported with an empty name, and id null is still answered. A top-level value that is not an
  // object is dropped silently. The method name is trimmed (" ping ") but matched case by case
  // ("Ping"), and text after the closing brace is ignored.
  const Case cases[] = {
      {"", ""},
      {"   \t ", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":" ping "})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"  {\"id\":8,\"method\":\"ping\"}  \r", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {R"({"id":"a","method":"nope"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"id":{"x":[1]},"method":7})",
       R"({"jsonrpc":"2.0","id":{"x":[1]},"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":1,"method":"notifications/initialized"})", ""},
      {R"({"id":1,"method":"notifications/cancelled"})", ""},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"[1,2]", ""},
      {R"("x")", ""},
      {"{oops",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse: expected key string"}})"},
      {R"({"id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"resources":[]}})"},
      {R"({"id":3,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})"},
      {R"({"id":4,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":4,"result":{"tools":[)" +
           wire::json_write(catalogue_entry(*find_tool("phone_dir"))) + "," +
           wire::json_write(catalogue_entry(*find_tool("phone_whois"))) + "]}}"},
      {R"({"id":5,"method":"cap_validate","params":{"cap":"x"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: cap_validate"}})"},
      {R"({"id":6,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {R"({"id":9,"method":"ping"} trailing words)", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
  };
  for (const Case& c : cases) {
    // An empty expected output means no line at all, not even an empty one.
    std::string expected = c.out.empty() ? "" : c.out + "\n";
    // Each case starts its own server on its own root, so one case's state cannot reach the next;
    // with no --role given, tools/list holds only phone_dir and phone_whois.
    EXPECT_EQ(serve_lines(c.in + "\n", {"serve", "--stdio"}), expected) << c.in;
  }
}

TEST(StdioSession, InitializeEchoesTheProtocolAndDescribesTheServer) {
  // Three initialize requests: a padded version is trimmed and echoed back, while a missing
  // version and an empty one both fall back to 2025-06-18. The padded ORVANE_PHONE also shows up
  // trimmed, as "alice", in the instructions.
  std::string out =
      serve_lines(R"({"id":1,"method":"initialize","params":{"protocolVersion":" 2024-11-05 "}})"
                  "\n"
                  R"({"id":2,"method":"initialize"})"
                  "\n"
                  R"({"id":3,"method":"initialize","params":{"protocolVersion":""}})"
                  "\n",
                  kAuthority, {{"ORVANE_PHONE", "  alice "}});
  std::vector<wire::JsonValue> replies;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    replies.push_back(parse(out.substr(start, nl - start)));
  }
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(str(at(replies[0], {"result", "protocolVersion"})), "2024-11-05");
  EXPECT_EQ(str(at(replies[1], {"result", "protocolVersion"})), "2025-06-18");
  EXPECT_EQ(str(at(replies[2], {"result", "protocolVersion"})), "2025-06-18");

  const wire::JsonValue& result = at(replies[0], {"result"});
  // JsonObject keeps its members in order, which lets the test check both the names and their
  // sequence.
  const wire::JsonObject& members = *result.as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "protocolVersion");
  EXPECT_EQ(members[1].first, "capabilities");
  EXPECT_EQ(wire::json_write(members[1].second), R"({"tools":{"listChanged":true}})");
  EXPECT_EQ(members[2].first, "serverInfo");
  EXPECT_EQ(members[3].first, "instructions");

  const wire::JsonValue& info = members[2].second;
  const wire::JsonObject& info_members = *info.as_object();
  // The five members are name, version, chassis, role and edition; the entries at index 1 and 3
  // are checked by value only.
  ASSERT_EQ(info_members.size(), 5u);
  EXPECT_EQ(info_members[0].first, "name");
  EXPECT_EQ(str(info_members[0].second), "velmara-mobile/authority");
  EXPECT_EQ(str(info_members[1].second), "0.3.0");
  EXPECT_EQ(info_members[2].first, "chassis");
  EXPECT_FALSE(str(info_members[2].second).empty());
  EXPECT_EQ(str(info_members[3].second), "authority");
  EXPECT_EQ(info_members[4].first, "edition");
  // The edition is the first 8 hex digits of the SHA-256 of the binary file itself, so any rebuild
  // that changes its bytes changes the edition.
  auto binary = platform::read_file(server_binary());
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(str(info_members[4].second),
            qrm::sha256_hex(std::span<const std::uint8_t>(*binary)).substr(0, 8));

  // "public plan, 2 tools" matches the two-tool list served when no plan is set.
  EXPECT_EQ(str(members[3].second),
            "⚜ Velmara Mobile — a line for every seat. You are on the line as alice via desk "
            "(public plan, 2 tools). A text (phone_text) is the default; a call (phone_call) "
            "wakes a seat and is rare. A henchman is raised through the desk (desk_job), never "
            "spawned from this seat. Every answer is a card; its last line is the witness: who, "
            "what, the bill row, what changed.");
}

TEST(StdioSession, DeclaredLineAndRoleComeFromTheEnvironmentAndArguments) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string role;
    std::string who;
  };
  // A whitespace-only ORVANE_PHONE counts as no line and is not replaced by TARNWICK_FROM;
  // TARNWICK_FROM alone is trimmed to bob; --role with no value gives spoke; and --http before
  // --stdio still serves stdio with role hub.
  const Case cases[] = {
      {kAuthority, {{"ORVANE_PHONE", "   "}, {"TARNWICK_FROM", "bob"}}, "authority", "no line"},
      {kAuthority, {{"TARNWICK_FROM", " bob\t"}}, "authority", "bob"},
      {{"serve", "--stdio", "--role"}, {{"ORVANE_PHONE", "carol"}}, "spoke", "carol"},
      {{"serve", "--http", "127.0.0.1:7070", "--stdio", "--role", "hub"}, {}, "hub", "no line"},
  };
  for (const Case& c : cases) {
    wire::JsonValue reply = parse(serve_lines(R"({"id":1,"method":"initialize"})"
                                              "\n",
                                              c.args, c.env));
    EXPECT_EQ(str(at(reply, {"result", "serverInfo", "role"})), c.role);
    std::string instructions = str(at(reply, {"result", "instructions"}));
    EXPECT_NE(instructions.find("on the line as " + c.who + " via desk"), std::string::npos)
        << instructions;
  }
}

// Whatever the shell that runs the tests holds, the server sees only what the test passes: no
// declared line, no plan, no capability and no directory elsewhere.
TEST(StdioSession, TheShellsVariablesNeverReachTheServer) {
  // These are set in the test process's own environment for the length of this scope, and the
  // expected "no line … public plan, 2 tools" shows that none of them reached the server.
  const test_support::ScopedVariable shell[] = {
      {"VELMARA_CAP", "vm_x"},  {"TARNWICK_FROM", "someone"},          {"ORVANE_PHONE", "x"},
      {"ORVANE_PLAN", "fleet"}, {"TARNWICK_DB", "/nonexistent/x.qrm"},
  };
  wire::JsonValue reply = parse(serve_lines(R"({"id":1,"method":"initialize"})"
                                            "\n"));
  std::string instructions = str(at(reply, {"result", "instructions"}));
  EXPECT_NE(instructions.find("on the line as no line via desk (public plan, 2 tools)"),
            std::string::npos)
      << instructions;
}

TEST(StdioSession, ToolCallsAreCardsBilledInTheChassisLedger) {
  // The test keeps the root itself so it can check the ledger file after the server has ended.
  TempRoot root;
  std::string out = serve_lines(
      R"({"id":1,"method":"tools/call","params":{"name":" nope ","arguments":{"a":1}}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"phone_call"}})"
      "\n",
      kAuthority,
      {{"ORVANE_PHONE", "alice"}, {"ORVANE_PLAN", "user"}, {"DORSK_ROOT", root.path()}});
  std::vector<wire::JsonValue> replies;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    replies.push_back(parse(out.substr(start, nl - start)));
  }
  ASSERT_EQ(replies.size(), 2u);
  const wire::JsonValue& result = at(replies[0], {"result"});
  EXPECT_EQ(at(result, {"isError"}), wire::JsonValue(true));
  // The card text is the second member of the first content item.
  std::string card = str((*at(result, {"content"}).as_array())[0].as_object()->at(1).second);
  // 16 characters of brand, 21 of motto and two spaces leave 19 rule glyphs in 58 columns.
  EXPECT_EQ(card, "⚜ VELMARA MOBILE " + repeat("═", 19) + " a line for every seat\n" +
                      "REFUSÉ · nope\n" + repeat("─", 58) + "\n" +
                      "not on this plan: unknown tool\n"
                      "❧ témoin  alice · nope · calls.qrm 0 · refused");
  const wire::JsonValue& sc = at(result, {"structuredContent"});
  // The chassis name comes from the test's own chassis_name() call, so the expectation only holds
  // when the test process and the server agree on that name.
  EXPECT_EQ(wire::json_write(sc),
            R"({"error":"not on this plan: unknown tool","tool":"nope","chassis":)" +
                wire::quote_json_text(chassis::chassis_name()) + R"(,"role":"authority"})");

  // A known tool outside the plan: the two-line refusal, billed on the next row.
  std::string refusal = "not on this plan: no capability for phone_call under the user plan on " +
                        chassis::chassis_name() +
                        "\nplan: a row in plans.qrm (kind=line name=\"alice\" tools=\"…\"), or "
                        "a capability minted with --plan";
  // The second card names "by alice" and calls.qrm row 1, so the unknown-tool refusal before it
  // was billed as row 0: each refused call adds a row.
  std::string second =
      str((*at(replies[1], {"result", "content"}).as_array())[0].as_object()->at(1).second);
  EXPECT_NE(second.find("\nREFUSÉ · phone_call · by alice\n" + repeat("─", 58) + "\n" + refusal +
                        "\n❧ témoin  alice · phone_call · calls.qrm 1 · refused, "
                        "nothing changed"),
            std::string::npos)
      << second;
  EXPECT_EQ(str(at(replies[1], {"result", "structuredContent", "error"})), refusal);
  // The ledger exists under the given root once the session is over.
  EXPECT_TRUE(platform::path_exists(root.path() + "/calls.qrm"));
}

TEST(StdioSession, ToolsListFollowsThePlan) {
  wire::JsonValue reply =
      parse(serve_lines(R"({"id":1,"method":"tools/list"})"
                        "\n",
                        kAuthority, {{"ORVANE_PHONE", "alice"}, {"ORVANE_PLAN", "user"}}));
  std::vector<std::string> names;
  // Under the user plan the list holds these eight tools in exactly this order.
  for (const wire::JsonValue& tool : *at(reply, {"result", "tools"}).as_array()) {
    names.push_back(str(at(tool, {"name"})));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"phone_dir", "phone_whois", "phone_text",
                                             "phone_inbox", "phone_read", "phone_subscribe",
                                             "phone_unsubscribe", "phone_ask"}));
}

TEST(StdioSession, RespondsBeforeTheNextLineArrives) {
  TempRoot root;
  // Session keeps the server running, so each receive must return before the next send, which
  // shows the server answers each line as it comes rather than at the end of input.
  Session s(kAuthority, {{"DORSK_ROOT", root.path()}});
  for (int i = 0; i < 3; ++i) {
    s.send(R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})");
    EXPECT_EQ(s.receive(), R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  }
  // finish closes standard input; a clean exit gives 0.
  EXPECT_EQ(s.finish(), 0);
}

// The last message has no line feed: the end of input still delivers it.
TEST(StdioSession, OverlongLineIsRefusedAndTheSessionGoesOn) {
  // 16 MiB of 'a' plus four bytes of brackets and quotes puts the line four bytes over the
  // 16777216-byte limit named in the error.
  std::string huge = "[\"" + std::string(16 * 1024 * 1024, 'a') + "\"]";
  // The error carries id null, and the two pings after it are still answered.
  std::string out = serve_lines(huge + "\n" + R"({"id":1,"method":"ping"})" + "\n" +
                                R"({"id":2,"method":"ping"})");
  EXPECT_EQ(
      out,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse: line longer than 16777216 bytes"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{}})"
      "\n");
}

// A line of the largest size read, as dense as JSON gets (an element per two bytes), is parsed
// and answered like any other, and the session goes on.
TEST(StdioSession, AnswersTheDensestLineOfTheLargestSize) {
  constexpr std::size_t kLargest = 16 * 1024 * 1024;
  const std::string tail = "]}}}";
  std::string call = R"({"id":1,"method":"tools/call","params":{"name":"nope","arguments":{"a":[0)";
  call.reserve(kLargest);
  while (call.size() + 2 + tail.size() <= kLargest) call += ",0";
  call += tail;
  const std::string out = serve_lines(call + "\n" + R"({"id":2,"method":"ping"})" + "\n");
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  const wire::JsonValue reply = parse(out.substr(0, nl));
  EXPECT_EQ(at(reply, {"id"}), wire::JsonValue(1));
  // The huge arguments do not change the outcome: the unknown tool is refused as usual.
  EXPECT_EQ(str(at(reply, {"result", "structuredContent", "error"})),
            "not on this plan: unknown tool");
  // The ping after the large line is answered too, so the session was not cut short.
  EXPECT_EQ(out.substr(nl + 1), R"({"jsonrpc":"2.0","id":2,"result":{}})"
                                "\n");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
