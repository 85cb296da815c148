// The cash command line: its grammar alone (words, arguments, byte ranges, cuts), then the cash
// tool through the built server: help, the tool route, chassis.run, the object store and read,
// the dnx lookups, the waymark route through a stand-in route program, mounted verbs through a
// stand-in MCP child, the gem check, and the failures.
#include "tarnwick-mcp/tools/cash/cash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/table.h"
#include "seat.h"
#include "server_process.h"
#include "tests/support/child_environment.h"
#include "tests/support/processes.h"
#include "tests/support/special_files.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;

// ---- The grammar --------------------------------------------------------------------------

TEST(CashGrammar, WordsSplitAtRunsOfUnicodeWhiteSpace) {
  // Each case pairs a line with the words cash_words must return. An empty or all-blank line gives
  // no words at all.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \t\n\r ", {}},
      {"help", {"help"}},
      {"  phone.text  --to\talice\n--body hello ",
       {"phone.text", "--to", "alice", "--body", "hello"}},
      // Ideographic space, no-break space, line separator, next line.
      {"a\u3000b\u00a0c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
      // A zero-width space is no white space; quotes are no quoting.
      {"a\u200bb \"c d\"", {"a\u200bb", "\"c", "d\""}},
      // Bytes that are not UTF-8 stay in their words.
      {"a\xff b\xc3 \xe2\x80", {"a\xff", "b\xc3", "\xe2\x80"}},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(cash_words(line), words) << line;
  }
}

TEST(CashGrammar, ArgumentsFromWords) {
  struct Case {
    std::string tool, words, json;
  };
  // Each case gives the tool whose argument shape applies, the words, and the JSON they map to. A
  // flag takes the next word as its value, or true when none follows, and dashes in its name
  // become underscores. Leftover words go to a member that depends on the tool: args as one string
  // for phone_text, cmd plus an args array for chassis_run, id for phone_read, query for
  // phone_whois, name for mcp_unmount. The positional member replaces a flag of the same name.
  const Case cases[] = {
      {"phone_text", "--to alice --body hello", R"({"to":"alice","body":"hello"})"},
      {"phone_text", "--to alice --body hello world",
       R"({"to":"alice","body":"hello","args":"world"})"},
      {"chassis_run", "git status --short", R"({"short":true,"cmd":"git","args":["status"]})"},
      {"chassis_run", "git", R"({"cmd":"git","args":[]})"},
      {"chassis_run", "--timeout-s 5", R"({"timeout_s":"5"})"},
      {"phone_read", "12", R"({"id":"12"})"},
      {"phone_whois", "a b", R"({"query":["a","b"]})"},
      {"mcp_unmount", "gh", R"({"name":"gh"})"},
      {"phone_dir", "", "{}"},
      {"phone_dir", "--", R"({"":true})"},
      {"phone_dir", "-- v", R"({"":"v"})"},
      {"phone_dir", "--all", R"({"all":true})"},
      // A value is consumed whatever it looks like; only "true" itself is JSON true.
      {"phone_dir", "--a --b", R"({"a":"--b"})"},
      {"phone_dir", "--a true --b TRUE", R"({"a":true,"b":"TRUE"})"},
      // Keys in the order met; a repeated name keeps its place and takes the later value, the
      // positional member last of all; a single dash is positional.
      {"search", "-x --k v p --z 1 --k w", R"({"k":"w","z":"1","args":["-x","p"]})"},
      {"search", "--args a b c", R"({"args":["b","c"]})"},
      {"chassis_run", "--cmd ls git", R"({"cmd":"git","args":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.words);
    const std::vector<std::string> words = cash_words(c.words);
    EXPECT_EQ(wire::json_write(arguments_from_words(c.tool, words)), c.json);
  }
}

TEST(CashGrammar, ByteRanges) {
  struct Case {
    std::string word;
    std::uint64_t length;
    std::string expected;  // "start-end" or the error
  };
  // Both bounds are clamped to the length before end is compared with start. So 20:15 on 10 bytes
  // becomes 10-10 and passes, while 20:5 becomes 10-5 and is refused. Offsets too large for 64
  // bits still parse and clamp.
  const Case cases[] = {
      {"0:5", 10, "0-5"},
      {"2:999999", 10, "2-10"},
      {"3:3", 10, "3-3"},
      // The start stops at the end; an end at or past it is an empty range.
      {"20:15", 10, "10-10"},
      {"99999999999999999999999:99999999999999999999999", 10, "10-10"},
      {"5:2", 10, "range end precedes start"},
      {"20:5", 10, "range end precedes start"},
      {"25", 10, "range needs a:b"},
      {"", 10, "range needs a:b"},
      {":5", 10, "range start must be a byte offset"},
      {"+1:5", 10, "range start must be a byte offset"},
      {"x:5", 10, "range start must be a byte offset"},
      {"5:", 10, "range end must be a byte offset"},
      {"1:2:3", 10, "range end must be a byte offset"},
      {"1:-2", 10, "range end must be a byte offset"},
  };
  for (const Case& c : cases) {
    auto range = parse_byte_range(c.word, c.length);
    const std::string got =
        range ? std::to_string(range->start) + "-" + std::to_string(range->end) : range.error();
    EXPECT_EQ(got, c.expected) << c.word;
  }
}

TEST(CashGrammar, CutsEndOnACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The text is cut at max bytes, backing off to the start of any UTF-8 character the cut would
  // split. "a€b" at 3 would keep two of €'s three bytes, so only "a" remains.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"aé", 2, "a"},
      {"a€b", 3, "a"},
      {"a€b", 4, "a€"},
      {"a😀", 4, "a"},
      // Within bytes that are no UTF-8 the cut stays where it falls.
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_on_character(c.text, c.max), c.expected) << c.text << " at " << c.max;
  }
  // A text of exactly kRecordHeadBytes passes unchanged. One more character makes record_head cut
  // and append an ellipsis.
  const std::string whole(kRecordHeadBytes, 'x');
  EXPECT_EQ(record_head(whole), whole);
  EXPECT_EQ(record_head(whole + "é"), whole + "…");
}

// ---- Through the server -------------------------------------------------------------------

std::string error_of(const Answer& a) { return text(cell(a.structured, "error")); }
std::string addr_of(const Answer& a) { return text(cell(a.structured, "addr")); }
std::string head_of(const Answer& a) { return text(cell(a.structured, "head")); }

// The card's body: what stands between the rule and the witness, without the line feed the
// card puts after it.
std::string card_body(const Answer& a) {
  // Steps past three line feeds (header, heading, rule). If there are fewer, at becomes npos and
  // the body is empty.
  std::size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) {
    at = a.text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  // With no body, the last line feed is the third one just skipped, so witness is less than at and
  // the body is empty.
  const std::size_t witness = a.text.rfind('\n');
  if (at == std::string::npos || witness == std::string::npos || witness < at) return {};
  return a.text.substr(at, witness - at);
}

// With no line feed, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string witness(const Answer& a) { return a.text.substr(a.text.rfind('\n') + 1); }

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream truncates the file, writes the bytes raw and closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class CashLine : public ChassisTest {
 protected:
  // An authority is made in the root and alice and bob are enrolled before each test, so either
  // can take part in a call.
  void SetUp() override {
    ChassisTest::SetUp();
    make_authority(root());
    alice_ = enroll(root(), "alice");
    bob_ = enroll(root(), "bob");
  }
  void TearDown() override {
    // Every table the server and the test wrote passes the operator's full check.
    expect_tables_verify(root(), QRM_BIN);
    ChassisTest::TearDown();
  }

  // Every seat here is alice's. Tests vary only the plan, the extra environment and the role given
  // to Seat.
  Seat seat(const std::string& plan = "fleet", const Env& extra = {},
            const std::string& role = "authority") {
    return Seat(root(), "alice", plan, extra, role);
  }
  static Answer cash(Seat& seat, const std::string& line) {
    // The line is quoted as one JSON string, so blanks and line feeds in it reach the cash tool as
    // typed.
    return seat.call("cash", R"({"line":)" + wire::quote_json_text(line) + "}");
  }
  // Counts rows in the calls ledger, so a test can tell whether a command billed a row.
  std::size_t ledger_rows() { return rows_of(path("calls.qrm")).size(); }
  std::size_t objects() {
    // A missing objects directory counts as zero objects.
    auto names = platform::list_directory(path("objects"));
    return names ? names->size() : 0;
  }
  // What a successful answer must hold: the record of the answer, the card showing it.
  void expect_stored(const Answer& a, const std::string& line, const std::string& answer,
                     std::int64_t rc) {
    SCOPED_TRACE(line);
    ASSERT_FALSE(a.is_error) << a.text;
    // Objects are addressed by the SHA-256 hex of the answer bytes, so the expected address
    // follows from the answer alone.
    const std::string addr = qrm::sha256_hex(answer);
    // The expected JSON is parsed and written again, so the comparison is exact on members, values
    // and their order, and json_write sets the formatting on both sides.
    EXPECT_EQ(wire::json_write(a.structured),
              wire::json_write(wire::json_parse(R"({"addr":)" + wire::quote_json_text(addr) +
                                                R"(,"bytes":)" + std::to_string(answer.size()) +
                                                R"(,"rc":)" + std::to_string(rc) + R"(,"store":)" +
                                                wire::quote_json_text(store_) + R"(,"head":)" +
                                                wire::quote_json_text(answer) + "}")
                                   .value()));
    // The card's second line shows the first 16 hex digits of the address, the size, rc, the store
    // and the line as typed.
    EXPECT_EQ(card_line(a, 1), "◇" + addr.substr(0, 16) + " · " + std::to_string(answer.size()) +
                                   " byte(s) · rc " + std::to_string(rc) + " · " + store_ + " · " +
                                   line);
    EXPECT_EQ(card_body(a), answer);
    EXPECT_TRUE(witness(a).ends_with(" · body stored content-addressed · ◇" + addr)) << a.text;
    // The object file under objects/ must hold the full answer.
    EXPECT_EQ(platform::read_text_file(path("objects/" + addr)).value_or("<absent>"), answer);
  }

  const std::string store_ = "chassis." + chassis::chassis_name();
  tarnwick::Line alice_, bob_;
};

TEST_F(CashLine, HelpListsWhatTheCallerReaches) {
  // This string is both the plan and the case key. It has no door tool, so the door domain drops
  // out of its help.
  const std::string kListed = "cash phone_text phone_dir mcp_mounts_x";
  // Waymark domains join the help list once each, the blank domain is dropped, and Zed sorts first
  // because capitals precede lowercase bytes.
  write_text_rows(path("waymark.qrm"), {"domain", "target"},
                  {{"mail", "a"}, {"", "b"}, {"mail", "c"}, {"Zed", "d"}});
  struct Case {
    std::string plan, line, answer;
  };
  const Case cases[] = {
      {"cash", "help", "domains: Zed chassis dnx door mail phone pool"},
      {"cash", "help phone", "phone: dir whois text inbox read call subscribe unsubscribe ask"},
      {"cash", "help door",
       "door: phone_enroll pool_admit mcp_mount mcp_unmount mcp_mounts rmm_read rmm_history "
       "dnx_pull table_pull"},
      {"cash", "help chassis", "chassis: desk_job seats run fleet_show"},
      {"cash", "help dnx", "dnx: resolve whois api crate"},
      {"cash", "help mail", "mail: "},
      // Not a failure: an answer like any other.
      {"cash", "help nope", "unknown domain: nope"},
      // A list of tools: the cash names of those the caller holds.
      {kListed, "help", "domains: Zed dnx mail phone"},
      {kListed, "help phone", "phone: text dir"},
  };
  // Each plan gets its own seat and runs only its own cases.
  for (const std::string& plan : {std::string("cash"), kListed}) {
    Seat alice = seat(plan);
    for (const Case& c : cases) {
      if (c.plan == plan) expect_stored(cash(alice, c.line), c.line, c.answer, 0);
    }
  }
}

TEST_F(CashLine, ToolRouteCallsTheHandlerAndBillsOneRow) {
  Seat alice = seat();
  const std::size_t before = ledger_rows();
  // --to and --body are named. world is a leftover positional word, which phone_text keeps out of
  // the body.
  const Answer sent = cash(alice, "phone.text --to bob --body hello world");
  ASSERT_FALSE(sent.is_error) << sent.text;
  // Routing to a tool bills exactly one row, recorded with cash as its verb.
  EXPECT_EQ(ledger_rows(), before + 1);
  EXPECT_EQ(text(cell(rows_of(path("calls.qrm")).back(), "verb")), "cash");
  EXPECT_TRUE(witness(sent).starts_with("❧ témoin  alice · cash · calls.qrm ")) << sent.text;

  // The text landed in bob's inbox, from alice, with the body alone.
  Seat bob(root(), "bob", "fleet");
  const Answer inbox = cash(bob, "phone.inbox");
  ASSERT_FALSE(inbox.is_error) << inbox.text;
  EXPECT_NE(head_of(inbox).find("hello"), std::string::npos) << inbox.text;
  EXPECT_EQ(head_of(inbox).find("world"), std::string::npos) << inbox.text;
  EXPECT_NE(head_of(inbox).find("alice"), std::string::npos) << inbox.text;

  // Positional words reach the member the tool reads: mcp_unmount's name.
  EXPECT_EQ(error_of(cash(alice, "door.mcp_unmount gh")), "not mounted: gh");
}

TEST_F(CashLine, ChassisRunPassesOnlyItsPositionalWords) {
  const std::string script = path("script");
  // The script prints each argument followed by |, writes err to standard error and exits 3. The
  // answer shows which words arrived, and the rc travels through.
  write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\"; printf err >&2; exit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Seat alice = seat();
  // Symlinks are resolved so the path matches what pwd -P prints.
  const std::string cwd = platform::canonical_path(platform::current_directory().value()).value();
  struct Case {
    std::string line, answer;
    std::int64_t rc;
  };
  // --short and --timeout-s 1 vanish from echo's output because named flags are not passed. 'b c'
  // arrives as two words because quotes do not group.
  const Case cases[] = {
      {"chassis.run echo status --short", "status\n", 0},
      {"chassis.run echo --timeout-s 1 x", "x\n", 0},
      {"chassis.run false", "", 1},
      // Standard output, then standard error, with nothing between; only positional words
      // are passed, each as it stands.
      {"chassis.run " + script + " a --k v 'b c' --flag", "a|'b|c'|err", 3},
      // The server's own working directory, not the chassis root.
      {"chassis.run pwd -P", cwd + "\n", 0},
  };
  for (const Case& c : cases) expect_stored(cash(alice, c.line), c.line, c.answer, c.rc);
}

TEST_F(CashLine, ReadGivesBackStoredAnswersByRange) {
  Seat alice = seat();
  // Running the same command twice stores one object, since the address depends only on the answer
  // bytes.
  const Answer first = cash(alice, "chassis.run echo 0123456789");
  const Answer again = cash(alice, "chassis.run echo 0123456789");
  const std::string addr = addr_of(first);
  ASSERT_EQ(addr, qrm::sha256_hex("0123456789\n"));
  EXPECT_EQ(addr_of(again), addr);
  EXPECT_EQ(objects(), 1u);
  // A whole-object read stores nothing new; an address in capitals names the same object.
  expect_stored(cash(alice, "read " + addr), "read " + addr, "0123456789\n", 0);
  const std::string upper = wire::ascii_upper(addr);
  expect_stored(cash(alice, "read " + upper + " 0:999"), "read " + upper + " 0:999", "0123456789\n",
                0);
  EXPECT_EQ(objects(), 1u);

  const std::string wide = addr_of(cash(alice, "chassis.run echo é"));  // c3 a9 0a
  struct Case {
    std::string addr, range, answer;
  };
  // These ranges run over the 11-byte object, and 11:11 and 0:0 give empty answers. Ranges that
  // split é's two bytes replace the stray byte with U+FFFD.
  const Case cases[] = {
      {addr, "2:5", "234"},
      {addr, "2:999999", "23456789\n"},
      {addr, "11:11", ""},
      {addr, "0:0", ""},
      // A character cut by the range is replaced.
      {wide, "0:1", "\uFFFD"},
      {wide, "1:3", "\uFFFD\n"},
  };
  for (const Case& c : cases) {
    const std::string line = "read " + c.addr + " " + c.range;
    expect_stored(cash(alice, line), line, c.answer, 0);
  }
  // Malformed ranges fail the command with parse_byte_range's own messages.
  const std::pair<std::string, std::string> refused[] = {
      {"5:2", "range end precedes start"},
      {":5", "range start must be a byte offset"},
      {"5:", "range end must be a byte offset"},
      {"25", "range needs a:b"},
  };
  for (const auto& [range, error] : refused) {
    const Answer a = cash(alice, "read " + addr + " " + range);
    EXPECT_TRUE(a.is_error) << range;
    EXPECT_EQ(error_of(a), error) << range;
  }
}

TEST_F(CashLine, ReadTakesOnlyARegularFileAndABoundedPartOfIt) {
  // Plants two entries with 64-character names under objects: a FIFO, and a sparse file one byte
  // longer than kMaxReadBytes.
  ASSERT_TRUE(platform::make_directory(path("objects")).has_value());
  const std::string fifo(64, 'a');
  const std::string huge(64, 'b');
  test_support::make_fifo(path("objects/" + fifo));
  test_support::make_sparse_file(path("objects/" + huge), kMaxReadBytes + 1);

  Seat alice = seat();
  const Answer blocked = cash(alice, "read " + fifo);
  EXPECT_EQ(error_of(blocked), "read " + fifo + ": not a regular file");
  EXPECT_EQ(error_of(cash(alice, "read " + huge)),
            "read " + huge + ": " + std::to_string(kMaxReadBytes + 1) +
                " bytes is more than one read takes (" + std::to_string(kMaxReadBytes) +
                "); read it in ranges");
  // The range starts at kMaxReadBytes and its end lies far past the file, so it clamps to the last
  // byte, which reads as one NUL in the sparse file.
  const std::string line = "read " + huge + " " + std::to_string(kMaxReadBytes) + ":99999999999";
  expect_stored(cash(alice, line), line, std::string(1, '\0'), 0);
}

TEST_F(CashLine, DnxLooksUpChassisTables) {
  // Two dns rows differ from mail.EXAMPLE only in case and surrounding blanks, and both match in
  // table order.
  write_text_rows(path("dns.qrm"), {"name", "value"},
                  {{"Mail.example", "10.0.0.1"}, {" mail.example ", "10.0.0.2"}, {"web", "x"}});
  // dnx.crate x answers only with d, the last row whose crate matches regardless of case.
  write_text_rows(path("crates.qrm"), {"crate", "bin"},
                  {{"x", "a"}, {"y", "b"}, {"x", "c"}, {"X", "d"}});
  // Keeps only bob's digits, so whois can be asked with tel: plus the bare number.
  const std::string bob_digits = [&] {
    std::string d;
    for (char c : bob_.number)
      if (c >= '0' && c <= '9') d += c;
    return d;
  }();
  const std::string alice_bcid = tarnwick::bcid_hex(alice_.bcid);

  struct Case {
    std::string line, table, member;
    std::vector<std::string> values;  // the member of each matching row, in table order
  };
  // phonebook answers with a value that no dns.qrm row here holds. A bare dnx.resolve matches
  // nothing.
  const Case cases[] = {
      {"dnx.resolve mail.EXAMPLE", "dns", "value", {"10.0.0.1", "10.0.0.2"}},
      {"dnx.resolve phonebook", "dns", "value", {"127.0.0.1:7070"}},
      {"dnx.resolve", "dns", "value", {}},
      {"dnx.whois ALICE", "tarnwick", "name", {"alice"}},
      {"dnx.whois tel:" + bob_digits, "tarnwick", "name", {"bob"}},
      {"dnx.whois " + wire::ascii_upper(alice_bcid), "tarnwick", "name", {"alice"}},
      {"dnx.whois 0x" + alice_bcid, "tarnwick", "name", {"alice"}},
      {"dnx.whois nobody", "tarnwick", "name", {}},
      {"dnx.crate x", "crates", "bin", {"d"}},
      {"dnx.crate y", "crates", "bin", {"b"}},
  };
  Seat alice = seat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Answer a = cash(alice, c.line);
    ASSERT_FALSE(a.is_error) << a.text;
    const std::string root = root_of(path(c.table + ".qrm"));
    // The verb is the text between "dnx." and the first blank. With no blank, find gives npos and
    // substr takes the rest.
    const std::string verb = c.line.substr(4, c.line.find(' ') - 4);
    // The card body is only a summary of verb, row count and the first 16 hex digits of the
    // table's root. The rows themselves come back in the structured content.
    const std::string answer = "dnx." + verb + " · " + std::to_string(c.values.size()) +
                               " row(s) · root " + root.substr(0, 16);
    EXPECT_EQ(card_body(a), answer);
    EXPECT_EQ(card_line(a, 1), "◇" + qrm::sha256_hex(answer).substr(0, 16) + " · " +
                                   std::to_string(answer.size()) + " byte(s) · rc 0 · " + store_ +
                                   " · " + c.line);
    // The pull answer stays the structured content.
    EXPECT_EQ(text(cell(a.structured, "table")), c.table);
    EXPECT_TRUE(cell(a.structured, "since").is_null());
    EXPECT_EQ(text(cell(a.structured, "root")), root);
    std::vector<std::string> values;
    if (const wire::JsonArray* rows = cell(a.structured, "rows").as_array()) {
      for (const wire::JsonValue& row : *rows) values.push_back(text(cell(row, c.member)));
    }
    EXPECT_EQ(values, c.values);
  }
}

class CashWaymark : public CashLine {
 protected:
  void SetUp() override {
    CashLine::SetUp();
    // The crates row points the waymark crate at WAYMARK_STANDIN_BIN, so route lines run that
    // program.
    write_text_rows(path("crates.qrm"), {"crate", "bin"}, {{"waymark", WAYMARK_STANDIN_BIN}});
  }
  // The route program reads its output, its error text and its exit code from these files, and
  // records its call in record.json.
  Env standin() const {
    return {{"WAYMARK_STANDIN_RECORD", path("record.json")},
            {"WAYMARK_STANDIN_OUT", path("out")},
            {"WAYMARK_STANDIN_ERR", path("err")},
            {"WAYMARK_STANDIN_EXIT", path("exit")}};
  }
  wire::JsonValue record() {
    return wire::json_parse(platform::read_text_file(path("record.json")).value_or(""))
        .value_or(wire::JsonValue());
  }
};

TEST_F(CashWaymark, OtherDomainsGoToTheRouteProgramUnbilled) {
  Seat alice = seat("fleet", standin());
  struct Case {
    std::string line, out, err, exit, answer;
    std::int64_t rc;
  };
  // Standard output wins when it is not empty, so the noise on standard error is dropped.
  const Case cases[] = {
      {"mail.send --to x  hello wörld", "routed\n", "noise", "0", "routed\n", 0},
      // Standard error stands in for an empty standard output.
      {"zz.q", "", "oops\xff", "3", "oops\uFFFD", 3},
      // A door verb that names no tool of this server is the route program's too.
      {"door.pull plans", "pulled", "", "0", "pulled", 0},
  };
  for (const Case& c : cases) {
    write_file(path("out"), c.out);
    write_file(path("err"), c.err);
    write_file(path("exit"), c.exit);
    const std::size_t before = ledger_rows();
    const Answer a = cash(alice, c.line);
    expect_stored(a, c.line, c.answer, c.rc);
    // Routed lines bill nothing, and the witness says unbilled.
    EXPECT_EQ(ledger_rows(), before) << c.line;
    EXPECT_NE(witness(a).find(" · calls.qrm unbilled · "), std::string::npos) << a.text;

    // The route program must get call followed by the line's words, run in the canonical chassis
    // root with alice as principal.
    wire::JsonValue args = wire::JsonValue::array();
    args.push("call");
    for (const std::string& word : cash_words(c.line)) args.push(word);
    EXPECT_EQ(wire::json_write(cell(record(), "args")), wire::json_write(args));
    EXPECT_EQ(text(cell(record(), "cwd")), platform::canonical_path(root()).value());
    EXPECT_EQ(text(cell(record(), "principal")), "alice");
  }
}

TEST_F(CashWaymark, LongAnswersAreCutOnACharacter) {
  // 2000 bytes: two letters and 666 three-byte characters.
  std::string answer = "ab";
  for (int i = 0; i < 666; ++i) answer += "€";
  ASSERT_EQ(answer.size(), 2000u);
  write_file(path("out"), answer);
  Seat alice = seat("fleet", standin());
  const Answer a = cash(alice, "big.answer");
  ASSERT_FALSE(a.is_error) << a.text;
  // 1300 would split the 433rd character, 1536 the 512th.
  EXPECT_EQ(card_body(a), answer.substr(0, 2 + 3 * 432));
  EXPECT_EQ(head_of(a), answer.substr(0, 2 + 3 * 511) + "…");
  // bytes reports the full 2000 even though the card body and head are cut.
  EXPECT_EQ(cell(a.structured, "bytes").as_number(), 2000);
  EXPECT_EQ(platform::read_text_file(path("objects/" + addr_of(a))).value_or(""), answer);
}

TEST_F(CashLine, MountedVerbsReachTheChildsTools) {
  ASSERT_TRUE(qrm::create_table(path("waymark.qrm"), waymark_fields(), 16).has_value());
  // The child writes its pid to this file, so the test can later check that it has exited.
  Seat alice = seat("fleet", {{"MCP_STANDIN_PID_FILE", path("standin-pids")}});
  ASSERT_FALSE(alice
                   .call("mcp_mount", R"({"name":"gh","cmd":)" +
                                          wire::quote_json_text(MCP_CHILD_STANDIN_BIN) +
                                          R"(,"args":["serve","-"]})")
                   .is_error);
  // Mounted verb names keep their dashes, and an underscore in a cash verb reaches the child as a
  // dot: gh.x_y calls x.y, while gh.x.y is refused.
  const std::pair<std::string, std::string> answered[] = {
      {"gh.search-all --q x", "called search-all at -\n{\"q\":\"x\"}"},
      {"gh.x_y one two", "called x.y at -\n{\"args\":[\"one\",\"two\"]}"},
      {"help gh", "gh: search-all x.y fail structured error text"},
  };
  for (const auto& [line, answer] : answered) expect_stored(cash(alice, line), line, answer, 0);

  const std::pair<std::string, std::string> refused[] = {
      {"gh.nope", "unknown mounted verb gh.nope"},
      {"gh.x.y", "unknown mounted verb gh.x.y"},
      {"gh.fail", "it broke\nbadly"},
  };
  for (const auto& [line, error] : refused) {
    const Answer a = cash(alice, line);
    EXPECT_TRUE(a.is_error) << line;
    EXPECT_EQ(error_of(a), error) << line;
  }
  // The child ends with its server.
  EXPECT_EQ(alice.finish(), 0);
  std::ifstream pids(path("standin-pids"));
  int children = 0;
  // Each pid in the file must be gone once the seat has finished, and exactly one child was
  // started.
  for (int pid; pids >> pid; ++children) {
    EXPECT_FALSE(test_support::process_stat(pid).has_value()) << "child " << pid;
  }
  EXPECT_EQ(children, 1);
}

TEST_F(CashLine, GemsPassTheSocketCheckFirst) {
  struct Case {
    std::string role, error;
  };
  // As authority, the call gets as far as the socket check, which fails because sockets.qrm
  // socketed no cap_mint for alice. As hub, it is refused with the role that serves the tool.
  // Either error carries the tool, the chassis and the role.
  const Case cases[] = {
      {"authority", "gem not socketed: cap_mint is not socketed on alice (sockets.qrm)"},
      {"hub", "not this role: cap_mint is served by the authority"},
  };
  for (const Case& c : cases) {
    Seat alice = seat("fleet", {}, c.role);
    const Answer a = cash(alice, "door.cap_mint --plan fleet");
    EXPECT_TRUE(a.is_error) << c.role;
    EXPECT_EQ(wire::json_write(a.structured), R"({"error":)" + wire::quote_json_text(c.error) +
                                                  R"(,"tool":"cap_mint","chassis":)" +
                                                  wire::quote_json_text(chassis::chassis_name()) +
                                                  R"(,"role":")" + c.role + R"("})");
  }
}

TEST_F(CashLine, FailuresStoreNothing) {
  Seat alice = seat();
  const std::string absent(64, '0');
  // Each line fails with the given error, and the tool member names cash, not the tool the line
  // routed to. A handler's own failure comes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty cash line"},
      {" \t ", "empty cash line"},
      {"phone", "cash line needs <domain>.<verb>, got 'phone'"},
      {".dir x", "cash line needs <domain>.<verb>, got '.dir'"},
      {"phone.", "cash line needs <domain>.<verb>, got 'phone.'"},
      {"read", "read needs an address"},
      {"read " + std::string(63, 'a'), "read needs a 64-hex address"},
      {"read " + std::string(64, 'g'), "read needs a 64-hex address"},
      {"read " + absent + " 0:1", "read " + absent + ": No such file or directory"},
      {"dnx.nope", "unknown dnx lookup: nope"},
      {"dnx.api mail", path("waymark.qrm") + ": QRM_E_IO"},
      {"chassis.run", "cmd required"},
      {"chassis.run --cmd", "cmd required"},
      {"chassis.run no-such-program-zz", "spawn no-such-program-zz: No such file or directory"},
      {"chassis.run /no/such/prog", "spawn /no/such/prog: No such file or directory"},
      {"zz.verb",
       "waymark spawn: not this chassis: waymark backing is absent at " + root() + "/bin/waymark"},
      {"door.who", "unknown tool door_who"},
      // A called handler's failure is the command's, as it stands.
      {"phone.whois", "no such line: "},
  };
  for (const auto& [line, error] : cases) {
    const Answer a = cash(alice, line);
    EXPECT_TRUE(a.is_error) << line;
    EXPECT_EQ(error_of(a), error) << line;
    EXPECT_EQ(text(cell(a.structured, "tool")), "cash") << line;
  }
  // No failure created the object store, so it is made only when an answer is stored.
  EXPECT_FALSE(platform::path_exists(path("objects")));

  // A store that cannot be made fails the command.
  write_file(path("objects"), "");
  EXPECT_EQ(error_of(cash(alice, "help")), "create " + path("objects") + ": File exists");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
