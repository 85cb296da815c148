// Replication in one process: what the authority serves (the pull answer, the RÉPLIQUE card,
// GET /dnx and their refusals), how rows travel as JSON and land in a replica by position, and
// how a puller reads the answers and the `pull` arguments.
#include "tarnwick-mcp/replication/replication.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "qrm-core/mero.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/frame/frame.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

const std::vector<std::string> kDnsColumns = {"name", "value", "scope"};

// The root of the table's first `count` live rows.
std::string prefix_root(const std::string& path, std::uint64_t count) {
  auto table = qrm::open_table(path);
  EXPECT_TRUE(table.has_value());
  if (!table) return "";
  std::vector<qrm::Digest> leaves;
  for (std::uint64_t r = 0; r < count; ++r) leaves.push_back(*qrm::leaf_of_row(*table, r));
  return qrm::address_hex(qrm::mero_digest(qrm::schema_hash(table->fields()), leaves));
}

std::vector<std::string> row_texts(const std::string& path) {
  std::vector<std::string> texts;
  for (const wire::JsonValue& row : rows_of(path)) texts.push_back(wire::json_write(row));
  return texts;
}

wire::JsonValue parse(std::string_view text) {
  auto value = wire::json_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : wire::JsonValue();
}

class ReplicationTest : public ChassisTest {
 protected:
  std::string dns() const { return path("dns.qrm"); }
  void write_dns(const std::vector<std::vector<std::string>>& rows) {
    write_text_rows(dns(), kDnsColumns, rows);
  }
};

// ---- Serving --------------------------------------------------------------------------------

class ServingTest : public ReplicationTest {
 protected:
  void SetUp() override {
    ReplicationTest::SetUp();
    write_dns({{"phonebook", "10.0.0.7:7070", "wg0"},
               {"door", "10.0.0.8:7070", "lan"},
               {"door", "10.0.0.8:7070", "lan"}});
  }
  PresentedLine caller() const {
    PresentedLine line;
    line.declared = "alice";
    line.plan = "fleet";
    return line;
  }
  velmara::ToolResult call(velmara::Role role, std::string_view tool, wire::JsonValue arguments) {
    ServerState state;
    state.role = role;
    return call_tool(state, caller(), tool, arguments);
  }
};

TEST_F(ServingTest, TheRowsSentAreThoseAfterThePrefixTheSinceRootNames) {
  const std::vector<std::string> all = row_texts(dns());
  ASSERT_EQ(all.size(), 3u);
  const std::string root = root_of(dns());
  struct Case {
    const char* label;
    std::optional<std::string> since;
    std::size_t skipped;  // rows the puller holds
    std::string note;
  };
  const Case cases[] = {
      {"current root", root, 3, "3 already held"},
      {"upper case in blanks", "  " + wire::ascii_upper(root) + "\t", 3, "3 already held"},
      {"one row held", prefix_root(dns(), 1), 1, "1 already held"},
      {"empty table held", prefix_root(dns(), 0), 0, "0 already held"},
      {"none", std::nullopt, 0, "0 already held"},
      {"unknown root", std::string(64, 'a'), 0, "root unknown here · every row sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::JsonValue arguments = wire::JsonValue::object();
    arguments.add("table", wire::JsonValue(std::string(" dns ")));
    if (c.since) arguments.add("since", wire::JsonValue(*c.since));
    velmara::ToolResult result = call(velmara::Role::kAuthority, "table_pull", arguments);
    ASSERT_FALSE(result.is_error) << result.text;
    const std::size_t sent = all.size() - c.skipped;
    const std::string rows = std::to_string(sent) + " row(s)";
    EXPECT_NE(result.text.find("\nRÉPLIQUE · dns · " + rows + " · by alice\n"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("\n" + c.note + " · 3 live · root " + root.substr(0, 16) +
                               "\nthe rows are in structuredContent, in dns's own field names, "
                               "append order\n"),
              std::string::npos)
        << result.text;
    EXPECT_TRUE(result.text.ends_with(" · " + rows + " served")) << result.text;

    std::string expected = R"({"table":"dns","since":)" +
                           (c.since ? wire::quote_json_text(wire::trim(*c.since)) : "null") +
                           R"(,"root":")" + root + R"(","rows":[)";
    for (std::size_t i = c.skipped; i < all.size(); ++i) {
      expected += (i > c.skipped ? "," : "") + all[i];
    }
    EXPECT_EQ(result.structured_content.value_or(""), expected + "]}");
  }
}

TEST_F(ServingTest, PhoneTablesAndOtherRolesAreRefused) {
  struct Case {
    velmara::Role role;
    const char* tool;
    const char* table;
    const char* refusal;
  };
  const Case cases[] = {
      {velmara::Role::kAuthority, "table_pull", "tarnwick", "table not pullable: tarnwick"},
      {velmara::Role::kAuthority, "table_pull", "calls", "table not pullable: calls"},
      {velmara::Role::kAuthority, "table_pull", "", "table not pullable: "},
      {velmara::Role::kSpoke, "table_pull", "dns",
       "not this role: table_pull is served by the "
       "authority"},
      {velmara::Role::kHub, "dnx_pull", "", "not this role: dnx_pull is served by the authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.table);
    wire::JsonValue arguments = wire::JsonValue::object();
    arguments.add("table", wire::JsonValue(std::string(c.table)));
    velmara::ToolResult result = call(c.role, c.tool, arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_NE(result.text.find("\n" + std::string(c.refusal) + "\n"), std::string::npos)
        << result.text;
    EXPECT_EQ(text(cell(parse(result.structured_content.value_or("")), "error")), c.refusal);
  }
}

TEST_F(ServingTest, DnxPullServesDnsWhateverTableIsNamed) {
  wire::JsonValue arguments = wire::JsonValue::object();
  arguments.add("table", wire::JsonValue(std::string("plans")));
  arguments.add("since", wire::JsonValue(prefix_root(dns(), 2)));
  velmara::ToolResult result = call(velmara::Role::kAuthority, "dnx_pull", arguments);
  ASSERT_FALSE(result.is_error) << result.text;
  wire::JsonValue answer = parse(result.structured_content.value_or(""));
  EXPECT_EQ(text(cell(answer, "table")), "dns");
  EXPECT_EQ(wire::json_write(cell(answer, "rows")), "[" + row_texts(dns())[2] + "]");
}

TEST_F(ServingTest, GetDnxAnswersFleetPeersOnTheAuthorityAndBillsEveryRefusal) {
  ServerState authority;
  authority.role = velmara::Role::kAuthority;
  const std::string root = root_of(dns());

  DoorReply whole = serve_dnx(authority, "GET /dnx HTTP/1.1", true, "10.0.0.8");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, write_pull_answer(*answer_pull("dns", std::nullopt)));
  DoorReply none = serve_dnx(authority, "GET /dnx?since=" + root + " HTTP/1.1", true, "10.0.0.8");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"table":"dns","since":")" + root + R"(","root":")" + root + R"(","rows":[]})");

  ServerState spoke;
  struct Case {
    const ServerState* state;
    bool fleet_peer;
    const char* error;
    const char* verdict;
  };
  const Case cases[] = {
      {&authority, false, "not this plane", "refused:plane"},
      {&spoke, false, "not this plane", "refused:plane"},
      {&spoke, true, "not this role: dnx_pull is served by the authority", "refused:role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    const std::size_t billed = rows_of(path("calls.qrm")).size();
    DoorReply reply = serve_dnx(*c.state, "GET /dnx HTTP/1.1", c.fleet_peer, "192.0.2.9");
    EXPECT_EQ(reply.status, 401);
    wire::JsonValue body = parse(reply.body);
    EXPECT_EQ(text(cell(body, "error")), c.error);
    const std::string card = text(cell(body, "card"));
    EXPECT_NE(card.find("\nREFUSÉ · dnx_pull\n"), std::string::npos) << card;
    EXPECT_NE(card.find("\n" + std::string(c.error) + "\n"), std::string::npos) << card;
    EXPECT_NE(card.find("nobody · dnx_pull · calls.qrm " + std::to_string(billed) +
                        " · refused, nothing changed"),
              std::string::npos)
        << card;
    const std::vector<wire::JsonValue> ledger = rows_of(path("calls.qrm"));
    ASSERT_EQ(ledger.size(), billed + 1);
    EXPECT_EQ(text(cell(ledger.back(), "verb")), "dnx_pull");
    EXPECT_EQ(text(cell(ledger.back(), "warden_verdict")), c.verdict);
    EXPECT_EQ(text(cell(ledger.back(), "status")), "err");
    EXPECT_EQ(text(cell(ledger.back(), "peer")), "192.0.2.9");
  }
}

TEST_F(ServingTest, AnUnreadableDnsTableIsA401NamingItsPath) {
  ASSERT_TRUE(platform::remove_durable(dns()).has_value());
  ServerState authority;
  authority.role = velmara::Role::kAuthority;
  DoorReply reply = serve_dnx(authority, "GET /dnx HTTP/1.1", true, "10.0.0.8");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":")" + dns() + R"(: QRM_E_IO"})");
}

// ---- Rows as JSON, landed ---------------------------------------------------------------------

TEST_F(ReplicationTest, CellsTravelAsJsonAndLandUnchanged) {
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
  const std::vector<qrm::FieldSpec> fields = {
      chassis::text_field("name"), chassis::u64_field("count"), chassis::text_field("note", true)};
  std::vector<wire::JsonValue> sent;
  {
    auto writer = qrm::create_table(path("livery.qrm"), fields, 4);
    ASSERT_TRUE(writer.has_value());
    const qrm::Value row[] = {qrm::Value::variable("big"), qrm::Value::number64(big),
                              qrm::Value::variable("n")};
    ASSERT_TRUE(qrm::append_row(*writer, row).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }
  auto answer = answer_pull("livery", std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->rows.size(), 1u);
  EXPECT_EQ(answer->rows[0], R"({"name":"big","count":"0x0100000000002000","note":"n"})");

  const std::string replica = path("replica-livery.qrm");
  ASSERT_TRUE(qrm::create_table(replica, fields, 4).has_value());
  auto landed = land_rows(replica, answer->rows, answer->root);
  ASSERT_TRUE(landed.has_value()) << landed.error();
  EXPECT_EQ(*landed, 1u);
  EXPECT_EQ(root_of(replica), answer->root);
  auto table = qrm::open_table(replica);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(chassis::RowReader(*table, 0).u64(1), big);
}

TEST_F(ReplicationTest, ValuesFromJsonFollowTheLocalSchema) {
  const std::vector<qrm::FieldSpec> fields = {
      chassis::text_field("name"), chassis::i64_field("count"), chassis::text_field("note", true)};
  struct Case {
    const char* row;
    const char* landed;  // nullptr: refused
    std::string error;
  };
  const std::string table = path("t.qrm");
  const Case cases[] = {
      {R"({"name":"a","count":1.9})", R"({"name":"a","count":1,"note":null})", ""},
      {R"({"count":-3.7,"name":"b","extra":[1]})", R"({"name":"b","count":-3,"note":null})", ""},
      {R"({"name":"c","count":2,"note":"x"})", R"({"name":"c","count":2,"note":"x"})", ""},
      {R"({"count":1})", nullptr, table + ": append: QRM_E_NULL_BIT"},
      {R"({"name":"d","count":"1"})", nullptr, "count: expected 0x-hex for a fixed field"},
      {R"({"name":"d","count":"0x01"})", nullptr, "count: 1 bytes for a 8-byte field"},
      {R"({"name":["d"],"count":1})", nullptr, "name: unsupported cell shape"},
      {R"({"name":"d")", nullptr, table + ": row is not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::filesystem::remove(table);
    ASSERT_TRUE(qrm::create_table(table, fields, 4).has_value());
    auto landed = land_rows(table, std::vector<std::string>{c.row}, "");
    if (c.landed) {
      ASSERT_TRUE(landed.has_value()) << landed.error();
      EXPECT_EQ(row_texts(table), std::vector<std::string>{c.landed});
    } else {
      ASSERT_FALSE(landed.has_value());
      EXPECT_TRUE(landed.error().starts_with(c.error)) << landed.error();
      EXPECT_TRUE(row_texts(table).empty());
    }
  }
}

// The replica holds `held`, the authority `theirs`; the puller sends the root of its first
// `since_rows` rows (or none), is answered, and lands.
struct LandingCase {
  const char* label;
  std::vector<std::string> held;
  std::vector<std::string> theirs;
  std::optional<std::size_t> since_rows;
  std::optional<std::uint64_t> added;  // nullopt: refused as diverged, nothing lands
};

TEST_F(ReplicationTest, RowsLandByPositionInTheAuthoritysOrder) {
  const LandingCase cases[] = {
      {"a second identical row", {"r"}, {"r", "r"}, 1, 1},
      {"identical rows into an empty replica", {}, {"r", "r", "r"}, 0, 3},
      {"identical rows, the whole table sent", {"r"}, {"r", "r"}, std::nullopt, 1},
      {"the rest of the table", {"a", "b"}, {"a", "b", "c"}, 2, 1},
      {"up to date", {"a", "b"}, {"a", "b"}, 2, 0},
      {"rows landed since the root was sent", {"a", "b"}, {"a", "b", "c"}, 1, 1},
      {"held rows out of order", {"b"}, {"a", "b"}, std::nullopt, std::nullopt},
      {"a held row the authority lacks", {"a", "x"}, {"a", "b", "c"}, std::nullopt, std::nullopt},
      {"a held table longer than the authority's", {"a", "b"}, {"a"}, std::nullopt, std::nullopt},
  };
  for (const LandingCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string replica = path("spoke-dns.qrm");
    std::filesystem::remove(dns());
    std::filesystem::remove(replica);
    auto rows = [](const std::vector<std::string>& names) {
      std::vector<std::vector<std::string>> out;
      for (const std::string& name : names) out.push_back({name, "10.0.0.1:1", "lan"});
      return out;
    };
    write_text_rows(dns(), kDnsColumns, rows(c.theirs));
    write_text_rows(replica, kDnsColumns, rows(c.held));
    std::optional<std::string> since;
    if (c.since_rows) since = prefix_root(replica, *c.since_rows);
    auto answer = answer_pull("dns", since);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::vector<std::string> before = row_texts(replica);

    auto landed = land_rows(replica, answer->rows, answer->root);
    if (!c.added) {
      ASSERT_FALSE(landed.has_value());
      EXPECT_EQ(landed.error(), replica + ": diverged from the authority's table; nothing landed");
      EXPECT_EQ(row_texts(replica), before);
      continue;
    }
    ASSERT_TRUE(landed.has_value()) << landed.error();
    EXPECT_EQ(*landed, *c.added);
    EXPECT_EQ(row_texts(replica), row_texts(dns()));
    EXPECT_EQ(root_of(replica), root_of(dns()));

    // The next pull, from the root now held, brings and lands nothing.
    auto again = answer_pull("dns", root_of(replica));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->rows.empty());
    auto relanded = land_rows(replica, again->rows, again->root);
    ASSERT_TRUE(relanded.has_value()) << relanded.error();
    EXPECT_EQ(*relanded, 0u);
  }
}

// A replica seeded under another layout never matches the authority's roots: the authority
// sends its whole table, and the replica's rows are found at its head.
TEST_F(ReplicationTest, AReplicaOfAnotherLayoutTakesTheRowsAfterItsOwn) {
  write_dns({{"a", "1", "lan"}, {"a", "1", "lan"}, {"b", "2", "wg0"}});
  const std::string replica = path("spoke-dns.qrm");
  write_text_rows(replica, {"name", "value"}, {{"a", "1"}});
  for (std::uint64_t expected : {2u, 0u}) {
    auto answer = answer_pull("dns", root_of(replica));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->held, std::nullopt);
    auto landed = land_rows(replica, answer->rows, answer->root);
    ASSERT_TRUE(landed.has_value()) << landed.error();
    EXPECT_EQ(*landed, expected);
  }
  EXPECT_EQ(row_texts(replica),
            (std::vector<std::string>{R"({"name":"a","value":"1"})", R"({"name":"a","value":"1"})",
                                      R"({"name":"b","value":"2"})"}));
}

// One row the replica's schema refuses keeps every row of the batch out, even after the
// batch made the table grow.
TEST_F(ReplicationTest, ALandingThatFailsPartWayCommitsNothing) {
  const std::string replica = path("spoke-dns.qrm");
  write_text_rows(replica, {"name", "value"}, {{"a", "1"}});
  std::vector<std::string> rows = {R"({"name":"a","value":"1"})"};
  for (int i = 0; i < 200; ++i) {
    rows.push_back(R"({"name":"b)" + std::to_string(i) + R"(","value":"2"})");
  }
  rows.push_back(R"({"name":"d","value":null})");
  rows.push_back(R"({"name":"e","value":"5"})");
  const std::string root_before = root_of(replica);
  auto landed = land_rows(replica, rows, std::string(64, '0'));
  ASSERT_FALSE(landed.has_value());
  EXPECT_EQ(landed.error(), replica + ": append: QRM_E_NULL_BIT");
  EXPECT_EQ(row_texts(replica), std::vector<std::string>{R"({"name":"a","value":"1"})"});
  EXPECT_EQ(root_of(replica), root_before);

  // The same batch without the refused row lands whole.
  rows.erase(rows.end() - 2);
  auto relanded = land_rows(replica, rows, std::string(64, '0'));
  ASSERT_TRUE(relanded.has_value()) << relanded.error();
  EXPECT_EQ(*relanded, 201u);
  EXPECT_EQ(row_texts(replica).size(), 202u);
}

// ---- Reading the authority's answers ----------------------------------------------------------

TEST(PullReplies, RepliesGiveTheRootAndRowsOrTheirError) {
  using Reader = std::expected<PulledRows, std::string> (*)(std::string_view);
  const Reader dnx = read_dnx_reply;
  const Reader tool = read_table_pull_reply;
  auto parse_error = [](std::string_view text) { return wire::json_parse(text).error(); };
  struct Case {
    Reader read;
    std::string body;
    std::expected<PulledRows, std::string> expected;
  };
  const Case cases[] = {
      {dnx, R"({"table":"dns","since":null,"root":"ab","rows":[{"a":1}, {"b":[2]}]})",
       PulledRows{"ab", {R"({"a":1})", R"({"b":[2]})"}}},
      {dnx, R"({"root":"ab"})", PulledRows{"ab", {}}},
      {dnx, R"({"root":"ab","rows":"many"})", PulledRows{"ab", {}}},
      {dnx, R"({"error":"dns.qrm: QRM_E_IO","root":"ab"})", std::unexpected("dns.qrm: QRM_E_IO")},
      {dnx, R"({"error":7,"root":""})", std::unexpected("authority /dnx reply carries no root")},
      {dnx, R"({"root":5})", std::unexpected("authority /dnx reply carries no root")},
      {dnx, R"([1])", std::unexpected("authority /dnx reply carries no root")},
      {dnx, "<html>", std::unexpected("authority /dnx reply: " + parse_error("<html>"))},
      {tool, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"root":"cd","rows":[{}]}}})",
       PulledRows{"cd", {"{}"}}},
      {tool, R"({"id":1,"error":{"code":-32601,"message":"no"}})",
       std::unexpected(R"({"code":-32601,"message":"no"})")},
      {tool, R"({"id":1})", std::unexpected("authority returned no result")},
      {tool, R"({"result":{"isError":true}})",
       std::unexpected("authority returned no structuredContent")},
      {tool, R"({"result":{"structuredContent":{"error":"table not pullable: x","tool":"t"}}})",
       std::unexpected("table not pullable: x")},
      {tool, R"({"result":{"structuredContent":{"root":""}}})",
       std::unexpected("authority reply carries no root")},
      {tool, "", std::unexpected("authority reply: " + parse_error(""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = c.read(c.body);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? read->root : read.error());
    if (read) {
      EXPECT_EQ(read->root, c.expected->root);
      EXPECT_EQ(read->rows, c.expected->rows);
    } else {
      EXPECT_EQ(read.error(), c.expected.error());
    }
  }
}

TEST(PullReplies, TheTablePullMessageNamesTheTableAndTheRootHeld) {
  EXPECT_EQ(table_pull_message("plans", std::nullopt),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"table_pull",)"
            R"("arguments":{"table":"plans"}}})");
  EXPECT_EQ(table_pull_message("livery", "ab"),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"table_pull",)"
            R"("arguments":{"table":"livery","since":"ab"}}})");
}

// ---- The pull command's arguments -------------------------------------------------------------

TEST(PullArguments, ListsTablesAndFromAsTheCommandLineGivesThem) {
  using Tables = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    std::expected<Tables, std::string> tables;
    std::optional<std::string> from;
  };
  const Tables kAll = {"dns", "plans", "livery"};
  const Case cases[] = {
      {{}, kAll, std::nullopt},
      {{"dns,plans"}, Tables{"dns", "plans"}, std::nullopt},
      {{" livery , ,dns", "dns", "livery"}, Tables{"livery", "dns"}, std::nullopt},
      {{"--table", "plans", "dns"}, Tables{"plans", "dns"}, std::nullopt},
      {{"--from", "10.0.0.7:7070", "--from", "10.0.0.8:1", "plans"},
       Tables{"plans"},
       "10.0.0.7:7070"},
      {{"--verbose", "dns", "--from"}, Tables{"dns"}, std::nullopt},
      {{"dns", "--table"}, std::unexpected("pull --table needs a table name"), std::nullopt},
      {{"dns,mail"},
       std::unexpected("pull mail: not a replicated world; the set is dns, plans, livery"),
       std::nullopt},
      {{"--table", "DNS"},
       std::unexpected("pull DNS: not a replicated world; the set is dns, plans, livery"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto request = parse_pull_arguments(c.args);
    ASSERT_EQ(request.has_value(), c.tables.has_value());
    if (!request) {
      EXPECT_EQ(request.error(), c.tables.error());
      continue;
    }
    EXPECT_EQ(request->tables, *c.tables);
    EXPECT_EQ(request->from, c.from);
  }
}

}  // namespace
}  // namespace tarnwick_mcp::testing
