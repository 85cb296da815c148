// The guest pool: its word set, the whole-word rule, the admission scan and the ranking as tables
// of cases; then pool_admit and pool_ask through the built server on a temporary chassis root,
// with ops socketed for pool_admit on the authority.
#include "tarnwick-mcp/tools/pool/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "seat.h"
#include "server_process.h"
#include "tests/support/child_environment.h"
#include "tests/support/special_files.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;

// ---- the text rules ------------------------------------------------------------------------

TEST(PoolText, WordsAreAsciiRunsLowerCasedWithoutShortAndStopWordsEachOnce) {
  struct Case {
    std::string text;
    PoolWords words;
  };
  // pool_words takes runs of ASCII letters and digits, lower-cases them, drops words shorter than
  // three bytes and stop words, and returns each word once in sorted order. "wi-fi" splits into
  // "wi" and "fi", both too short; "café" leaves "caf".
  const Case cases[] = {
      {"what is the wi-fi password", {"password"}},
      {"who is it", {}},
      {"The AND for that THIS with from what when where which who how are was were has have", {}},
      {"Edge, EDGE edge! edges", {"edge", "edges"}},
      // Every non-ASCII character separates, and what it leaves may be too short.
      {"café-bar naïve", {"bar", "caf"}},
      {"ab abc a1b2 x9 port 8080", {"8080", "a1b2", "abc", "port"}},
      {"then there they", {"then", "there", "they"}},
      {" \t\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pool_words(c.text), c.words) << c.text;
}

TEST(PoolText, WholeWordOccurrence) {
  struct Case {
    std::string text;
    std::string name;
    bool occurs;
  };
  // The name is trimmed and matched ignoring case wherever its neighbours are not ASCII letters or
  // digits. "_" separates, as in "EDGE_1", and an empty or blank name never occurs.
  const Case cases[] = {
      {"Edge is up", "edge", true},
      {"(edge)", "edge", true},
      {"the EDGE_1 host", " Edge \t", true},
      {"hedge then edge", "edge", true},  // a later occurrence counts
      {"\xc3\xa9"
       "edge",
       "edge", true},  // a non-ASCII byte is no letter
      {"hedge", "edge", false},
      {"edges", "edge", false},
      {"edge1", "edge", false},
      {"aaa", "aa", false},
      {"edge", "", false},
      {"edge", " \t ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(occurs_as_word(c.text, c.name), c.occurs) << c.text << " / " << c.name;
  }
}

TEST(PoolText, AdmissionScanFindsTheFirstFindingInOrder) {
  struct Case {
    std::string text;
    std::string finding;  // "" when the text passes
    std::vector<std::string> chassis = {};
    std::vector<std::string> lines = {};
  };
  // admission_finding returns the first finding's name, or nothing when the text passes.
  // "Abcdef1+" has eight bytes, an upper- and a lower-case letter, a digit and "+"; "Abc1+" has
  // only five bytes. IPv4 parts may have leading zeros up to 15 bytes in total, and each must be
  // at most 255. A MAC needs six hex pairs with one separator used throughout.
  const Case cases[] = {
      {"The canteen opens at nine", ""},
      // Credential words, in the text lower-cased first; a longer word is no finding.
      {"ask for the Token", "credential-shape"},
      {"PASSWORD on the board", "credential-shape"},
      {"the pw is on the board", "credential-shape"},
      {"my-secret place", "credential-shape"},
      {"reset passwords weekly", ""},
      {"a secretive place", ""},
      {"TO\u212a"
       "EN",  // the Kelvin sign lower-cases to k
       "credential-shape"},
      {"keep the Private Key safe", "credential-shape"},
      {"private  key", ""},
      {"privatekey", ""},
      // A key-shaped token needs 8 bytes, both cases, a digit and one of + / =.
      {"use Abcdef1+ here", "credential-shape"},
      {"use [Abcdef1/] here", "credential-shape"},
      {"use Abcdef1= here", "credential-shape"},
      {"use Abcdef12 here", ""},
      {"use abcdef1+ here", ""},
      {"use Abc1+ here", ""},
      // Addresses, trimmed of brackets and commas but not of a full stop.
      {"reach 192.0.2.7 now", "ipv4"},
      {"reach (192.0.2.7) now", "ipv4"},
      {"reach 192.0.2.7, now", "ipv4"},
      {"reach\u00a0192.0.2.7", "ipv4"},  // no-break space is white space
      {"reach 192.0.2.7.", ""},
      {"reach 010.0.0.1", "ipv4"},
      {"reach 0001.002.03.4", "ipv4"},
      {"reach 256.0.0.1", ""},
      {"reach 1.2.3", ""},
      {"reach 1.2.3.4.5", ""},
      {"reach 1..2.3", ""},
      {"reach 0000000001.2.3.4", ""},  // 16 bytes
      {"card AA:BB:CC:00:11:22", "mac"},
      {"card AA-BB-CC-00-11-22", "mac"},
      {"card {aa:bb:cc:00:11:22}", "mac"},
      {"card AA:BB:CC:00:11", ""},
      {"card AA:BB-CC:00:11:22", ""},
      {"card AA:BB:CC:00:11:2G", ""},
      {"card AAA:BB:CC:00:11:2", ""},
      // Names as whole words, chassis before lines.
      {"Edge is up", "chassis-name", {"edge"}},
      {"the hedge and the edges", "", {"edge"}},
      {"ask Alice", "line-name", {}, {"alice"}},
      {"alice on edge", "chassis-name", {"edge"}, {"alice"}},
      // The whole-text checks come before the tokens, and tokens are taken in order.
      {"192.0.2.7 token", "credential-shape"},
      {"AA:BB:CC:00:11:22 192.0.2.7", "mac"},
      {"192.0.2.7 on edge", "ipv4", {"edge"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admission_finding(c.text, c.chassis, c.lines).value_or(""), c.finding) << c.text;
  }
}

TEST(PoolText, RowsOfTheLargestOverlapByRowWordsThenFactId) {
  struct Case {
    std::string question;
    std::vector<PoolFact> rows;
    std::vector<std::string> answer;  // "{fact_id}@{topic}", in order
  };
  const PoolFact one{"r1", "alpha", "x"};
  const PoolFact two{"r2", "alpha bravo", "x"};
  const PoolFact three{"r3", "alpha bravo charlie", "x"};
  // In the "password" case the question's only word is password. The rows' words, topic included,
  // are {note, password}, {longer, note, password} and {memo, password}, so the two "x" rows (two
  // words each) come first in table order, and "a" comes last despite its smaller id.
  const Case cases[] = {
      // Five words need two shared; the row sharing most wins alone.
      {"alpha bravo charlie delta echo", {one, two}, {"r2@x"}},
      {"alpha bravo charlie delta echo", {one, two, three}, {"r3@x"}},
      {"alpha bravo charlie delta echo", {one}, {}},
      {"alpha bravo charlie delta", {one}, {"r1@x"}},
      // Equal overlap: fewer row words first, then fact_id, then table order.
      {"what is the wi-fi password",
       {{"c", "the guest password is at reception", "wifi"},
        {"d", "password weekly", "wifi"},
        {"b", "password daily", "wifi"}},
       {"b@wifi", "d@wifi", "c@wifi"}},
      {"password",
       {{"x", "password", "note"}, {"a", "password", "longer note"}, {"x", "password", "memo"}},
       {"x@note", "x@memo", "a@longer note"}},
      // The topic counts; a repeated question word counts once.
      {"wifi wifi", {{"t", "nothing here", "wifi"}}, {"t@wifi"}},
      {"who is it", {{"w", "who is it", "who"}}, {}},
      {"xyzzy", {one, two}, {}},
  };
  // score_fact gives nothing for a row below the overlap threshold, which needs two shared words
  // for a five-word question and one for a four-word one; best_facts keeps only rows of the
  // largest overlap, ranked.
  for (const Case& c : cases) {
    std::vector<ScoredFact> qualifying;
    for (const PoolFact& row : c.rows) {
      if (auto scored = score_fact(pool_words(c.question), row)) qualifying.push_back(*scored);
    }
    std::vector<std::string> ids;
    for (const PoolFact& fact : best_facts(std::move(qualifying))) {
      ids.push_back(fact.fact_id + "@" + fact.topic);
    }
    EXPECT_EQ(ids, c.answer) << c.question;
  }
}

// ---- through the server --------------------------------------------------------------------

// SHA-256 of "abc" (FIPS 180-4, appendix B.1).
constexpr std::string_view kAbcId =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds pool_admit arguments, quoting each value as JSON text.
std::string admit_args(std::string_view text, std::string_view topic, std::string_view source) {
  return R"({"text":)" + wire::quote_json_text(text) + R"(,"topic":)" +
         wire::quote_json_text(topic) + R"(,"source":)" + wire::quote_json_text(source) + "}";
}

std::string ask_args(std::string_view question) {
  return R"({"question":)" + wire::quote_json_text(question) + "}";
}

// The card's second line.
std::string heading_of(const Answer& a) {
  // If the text has no second newline, find returns npos and substr takes the rest of the text.
  const std::size_t start = a.text.find('\n') + 1;
  return a.text.substr(start, a.text.find('\n', start) - start);
}

// Each test starts with a socket row granting ops pool_admit, so admissions by ops reach the
// handler.
class Pool : public ChassisTest {
 protected:
  void SetUp() override {
    ChassisTest::SetUp();
    write_socket_rows(root(), {{"ops", "pool_admit", "on"}});
  }

  std::string pool() const { return path("guest-pool.qrm"); }
  // ops on the authority, under the fleet plan (which also holds pool_ask).
  Seat ops() { return Seat(root(), "ops", "fleet", {}, "authority"); }

  // The expected structured refusal, with keys in the order error, tool, chassis, role, compared
  // as written JSON text.
  std::string refusal_object(std::string_view error, std::string_view tool,
                             std::string_view role) const {
    return R"({"error":)" + wire::quote_json_text(error) + R"(,"tool":")" + std::string(tool) +
           R"(","chassis":)" + wire::quote_json_text(here_) + R"(,"role":")" + std::string(role) +
           R"("})";
  }

  // Runs the qrm binary's verify command on the pool table and expects it to succeed.
  void expect_verified() {
    auto verify =
        platform::run_to_end(test_support::clean_child(QRM_BIN, {"verify", pool()}), {}, 60s);
    ASSERT_TRUE(verify.has_value());
    EXPECT_TRUE(verify->status.success()) << verify->out;
  }

  // The table's bytes, or nothing when there is no regular file.
  std::optional<std::string> pool_bytes() const {
    auto bytes = platform::read_text_file(pool());
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
  }

  // The fixture's chassis name, which appears in every refusal object.
  const std::string here_ = chassis::chassis_name();
};

// Each admission appends a row, even for the same text. fact_id is the SHA-256 of the text, shown
// in full in the structured result and cut to 16 hex digits on the card, and the topic " letters "
// is stored trimmed.
TEST_F(Pool, TheFirstAdmissionCreatesTheTableAndTheSameTextTwiceGivesTwoRows) {
  ASSERT_FALSE(platform::path_exists(pool()));
  Seat seat = ops();
  const std::int64_t before = platform::wall_clock_us();
  for (const std::uint64_t row : {0, 1}) {
    const Answer a = seat.call("pool_admit", admit_args("abc", " letters ", "alphabet"));
    EXPECT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(wire::json_write(a.structured),
              R"({"fact_id":")" + std::string(kAbcId) + R"(","row":)" + std::to_string(row) + "}");
    EXPECT_EQ(heading_of(a), "ADMETTRE · ba7816bf8f01cfea · by ops");
    EXPECT_NE(a.text.find("\nfact ba7816bf8f01cfea admitted\n"), std::string::npos) << a.text;
    EXPECT_TRUE(
        a.text.ends_with(" · guest-pool.qrm row " + std::to_string(row) + " · ◇ba7816bf8f01cfea"))
        << a.text;
  }
  const std::int64_t after = platform::wall_clock_us();

  // The expected schema: fact_id is fixed text of 64 bytes, the other text columns carry hint 1,
  // admitted_at is a timestamp of scale 6, and no column is nullable.
  auto table = qrm::open_table(pool());
  ASSERT_TRUE(table.has_value());
  struct Column {
    std::string name;
    std::uint8_t tag;
    std::uint32_t declared_len;
    std::uint16_t hint;
  };
  const Column columns[] = {{"fact_id", qrm::tag::kFixedText, 64, 0},
                            {"text", qrm::tag::kText, 0, 1},
                            {"topic", qrm::tag::kText, 0, 1},
                            {"admitted_by", qrm::tag::kText, 0, 1},
                            {"admitted_at", qrm::tag::kTimestamp64, 0, 0},
                            {"source", qrm::tag::kText, 0, 1}};
  ASSERT_EQ(table->fields().size(), std::size(columns));
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    const qrm::Field& f = table->fields()[i];
    EXPECT_EQ(f.name, columns[i].name);
    EXPECT_EQ(f.type_tag, columns[i].tag) << f.name;
    EXPECT_EQ(f.declared_len, columns[i].declared_len) << f.name;
    EXPECT_EQ(f.hint, columns[i].hint) << f.name;
    EXPECT_FALSE(f.nullable()) << f.name;
  }
  EXPECT_EQ(table->fields()[4].scale, 6);
  const auto& sb = table->superblock();
  // The record area between records_offset and the heap holds kGuestPoolRows records of stride
  // bytes each, so the table is laid out for that many rows when it is created.
  EXPECT_EQ((table->commit().heap_offset - sb.records_offset) / sb.stride, kGuestPoolRows);

  const std::vector<wire::JsonValue> rows = rows_of(pool());
  ASSERT_EQ(rows.size(), 2u);
  for (const wire::JsonValue& row : rows) {
    EXPECT_EQ(text(cell(row, "fact_id")), kAbcId);
    EXPECT_EQ(text(cell(row, "text")), "abc");
    EXPECT_EQ(text(cell(row, "topic")), "letters");
    EXPECT_EQ(text(cell(row, "admitted_by")), "ops");
    EXPECT_EQ(text(cell(row, "source")), "alphabet");
    // admitted_at lies between the two wall-clock readings in microseconds taken around the
    // admissions.
    const double at = cell(row, "admitted_at").as_number().value_or(-1);
    EXPECT_GE(at, static_cast<double>(before));
    EXPECT_LE(at, static_cast<double>(after));
  }
  expect_verified();
}

TEST_F(Pool, ARefusedAdmissionLeavesTheTableAsItWas) {
  // Names the chassis "Edge" and enrols a line "carol", giving the chassis-name and line-name
  // findings below.
  write_text_rows(path("chassis.qrm"), {"name", "site"}, {{"Edge", "north"}});
  enroll(root(), "carol", "human");
  struct Case {
    std::string arguments;
    std::string detail;
  };
  // missing-field covers a blank text, an absent topic and a source that is not a string.
  const Case cases[] = {
      {admit_args("  ", "t", "s"), "missing-field"},
      {R"({"text":"a fact","source":"s"})", "missing-field"},
      {R"({"text":"a fact","topic":"t","source":7})", "missing-field"},
      {admit_args("the Password is kept", "t", "s"), "credential-shape"},
      {admit_args("use Abcdef1+ here", "t", "s"), "credential-shape"},
      {admit_args("reach [192.0.2.7]", "t", "s"), "ipv4"},
      {admit_args("card AA-BB-CC-00-11-22", "t", "s"), "mac"},
      {admit_args("EDGE is up", "t", "s"), "chassis-name"},
      {admit_args("ask Carol", "t", "s"), "line-name"},
  };
  Seat seat = ops();
  // First with no table, which stays absent; then with one admitted row, which stays as it is.
  for (const bool with_table : {false, true}) {
    if (with_table) {
      ASSERT_FALSE(seat.call("pool_admit", admit_args("abc", "t", "s")).is_error);
    }
    // The bytes are taken before the refused calls and compared after each one, so a refusal
    // writes nothing and, with no table, creates none.
    const std::optional<std::string> before = pool_bytes();
    ASSERT_EQ(before.has_value(), with_table);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.arguments);
      const Answer a = seat.call("pool_admit", c.arguments);
      const std::string error = "pool-admission-refused: " + c.detail;
      EXPECT_TRUE(a.is_error);
      EXPECT_EQ(heading_of(a), "REFUSÉ · pool_admit · by ops");
      EXPECT_EQ(wire::json_write(a.structured), refusal_object(error, "pool_admit", "authority"));
      EXPECT_EQ(pool_bytes(), before);
    }
  }
  // Names that merely contain a listed name pass.
  EXPECT_FALSE(seat.call("pool_admit", admit_args("Edges and carols", "t", "s")).is_error);
  expect_verified();
}

TEST_F(Pool, AStoreThatCannotTakeTheRowIsPoolStoreAndLeftAlone) {
  struct Case {
    std::string what;
    std::function<void()> lay_out;
  };
  // Four stores that pool_admit cannot append to. Each gives the same pool-store refusal and must
  // keep its file type and, for a regular file, its bytes.
  const Case cases[] = {
      {"a table without source",
       [&] { write_text_rows(pool(), {"fact_id", "text", "topic", "admitted_by"}, {}); }},
      {"a directory", [&] { ASSERT_TRUE(platform::make_directory(pool()).has_value()); }},
      {"a FIFO", [&] { test_support::make_fifo(pool()); }},
      {"damaged bytes", [&] { std::ofstream(pool(), std::ios::binary) << "qrm?"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all also clears a directory left by an earlier case.
    std::filesystem::remove_all(pool());
    c.lay_out();
    // Bytes are compared only when the store is a regular file.
    const auto before = std::filesystem::status(pool()).type();
    const std::optional<std::string> bytes =
        before == std::filesystem::file_type::regular ? pool_bytes() : std::nullopt;
    Seat seat = ops();
    const Answer a = seat.call("pool_admit", admit_args("abc", "t", "s"));
    EXPECT_EQ(wire::json_write(a.structured),
              refusal_object("pool-admission-refused: pool-store", "pool_admit", "authority"));
    EXPECT_EQ(std::filesystem::status(pool()).type(), before);
    if (bytes) {
      EXPECT_EQ(pool_bytes(), bytes);
    }
    // Nor can a question be answered from it.
    const Answer asked = seat.call("pool_ask", ask_args("abc"));
    EXPECT_EQ(wire::json_write(asked.structured),
              refusal_object("outside the guest pool", "pool_ask", "authority"));
  }
}

TEST_F(Pool, QuestionsAreAnsweredFromTheBestRowsOnly) {
  // Written directly: a pool_ask reads any table with the three columns, and the password rows
  // could never be admitted.
  const std::vector<std::vector<std::string>> rows = {
      {"c", "The guest password is at reception", "wifi"},
      {"d", "Password weekly", "wifi"},
      {"b2", "Parking opens early", "parking"},
      {"b1", "Parking closes late", "parking"},
      {"e", "Lunch is served from noon", "canteen"},
      {"z", "Lunch is gone", "canteen"},  // tombstoned below
  };
  // A guest seat on a hub: pool_ask needs no socket row and is answered on a hub.
  Seat guest(root(), "visitor", "guest", {}, "hub");
  const std::string outside = refusal_object("outside the guest pool", "pool_ask", "hub");
  // No table yet: the same refusal as a question it does not cover.
  EXPECT_EQ(wire::json_write(guest.call("pool_ask", ask_args("parking")).structured), outside);

  std::vector<wire::JsonValue> json_rows;
  for (const auto& r : rows) {
    wire::JsonValue row = wire::JsonValue::object();
    row.add("fact_id", r[0]).add("text", r[1]).add("topic", r[2]).add("admitted_by", "t");
    row.add("admitted_at", 1).add("source", "s");
    json_rows.push_back(std::move(row));
  }
  // Rows are appended in the order above, indices 0 to 5; tombstoning index 5 ("z") leaves "lunch"
  // matching e alone.
  append_rows(pool(), guest_pool_fields(), json_rows);
  {
    auto writer = chassis::TableWriter::open(pool());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->tombstone(5).has_value());
    ASSERT_TRUE(writer->commit().has_value());
  }

  struct Case {
    std::string question;
    std::vector<std::size_t> answer;  // rows; none for the refusal
  };
  // Answers are row indices in ranking order. For "parking", b1 and b2 each have three words, so
  // b1 (row 3) comes first by fact_id. The five-word question needs two shared words, which only
  // b2 has.
  const Case cases[] = {
      {"what is the wi-fi password", {1, 0}},
      {"parking", {3, 2}},
      {"parking opens early today please", {2}},
      {"lunch", {4}},
      {"who is it", {}},
      {"xyzzy", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const Answer a = guest.call("pool_ask", ask_args(c.question));
    if (c.answer.empty()) {
      EXPECT_TRUE(a.is_error);
      EXPECT_EQ(wire::json_write(a.structured), outside);
      continue;
    }
    EXPECT_FALSE(a.is_error) << a.text;
    std::string facts;
    std::string body;
    for (const std::size_t i : c.answer) {
      // The comma operator adds both separators once the first fact has been written.
      if (!facts.empty()) facts += ",", body += "\n";
      facts += R"({"fact_id":")" + rows[i][0] + R"(","text":")" + rows[i][1] + R"(","topic":")" +
               rows[i][2] + R"("})";
      body += rows[i][0] + "\t" + rows[i][1];
    }
    EXPECT_EQ(wire::json_write(a.structured), R"({"facts":[)" + facts + "]}");
    EXPECT_EQ(heading_of(a), "JARDIN · " + std::to_string(c.answer.size()) + " matching fact(s)");
    // The body lists fact_id, a tab and the text, one line per fact, after a line that ends in
    // "─".
    EXPECT_NE(a.text.find("─\n" + body + "\n"), std::string::npos) << a.text;
    EXPECT_TRUE(a.text.ends_with(" · pool rows read; nothing changed")) << a.text;
  }
}

TEST_F(Pool, AdmissionIsTheAuthoritysAlone) {
  const std::string error = "not this role: pool_admit is served by the authority";
  // A spoke is refused before the handler runs.
  Seat spoke(root(), "ops", "fleet", {}, "spoke");
  EXPECT_EQ(wire::json_write(spoke.call("pool_admit", admit_args("abc", "t", "s")).structured),
            refusal_object(error, "pool_admit", "spoke"));

  // The handler itself refuses a server that holds no directory.
  ServerState state;
  state.role = velmara::Role::kAuthority;
  const PresentedLine line{.declared = "ops"};
  const EffectivePlan plan{"fleet", {}};
  auto arguments = wire::json_parse(admit_args("abc", "t", "s"));
  ASSERT_TRUE(arguments.has_value());
  HandlerResult r = pool_admit_tool(ToolCall{state, line, plan, "pool_admit", *arguments});
  ASSERT_FALSE(r.has_value());
  // The handler's refusal text is the same as the serving-role refusal, and no pool table is
  // created.
  EXPECT_EQ(r.error().text(), error);
  EXPECT_FALSE(platform::path_exists(pool()));
}

}  // namespace
}  // namespace tarnwick_mcp::testing
