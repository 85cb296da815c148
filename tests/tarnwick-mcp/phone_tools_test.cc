// The phone tools through the built server: seats on one chassis root, each its own
// `serve --stdio --role authority` process with its own ORVANE_PHONE, texting, reading,
// subscribing and calling each other.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "seat.h"
#include "server_process.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick/directory.h"
#include "tarnwick/phone_schema.h"
#include "tests/support/child_environment.h"
#include "tests/support/special_files.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

// Tests the phone tools end to end: seats for enrolled lines on one chassis root each run their
// own server process, send texts, read inboxes, subscribe, place calls and query the directory.
// The fixture writes delegation, mute and retirement rows straight into the qrm tables, so the
// server sees them on its next read. The checks cover the answer text and structured content, row
// counts of the tables, and a full check of every table via expect_all_tables_sound. Refusals,
// custody screening, FIFOs standing where a table belongs, and concurrent senders close the file.
bool holds(const std::string& card, std::string_view part) {
  return card.find(part) != std::string::npos;
}

// A table that is missing or cannot be opened counts as 0 rows, so tables no refusal ever created
// read as empty.
std::uint64_t rows_in(const std::string& path) {
  auto table = qrm::open_table(path);
  return table ? table->record_count() : 0;
}

// Every qrm table under root passes the full check (a writer opens only on a clean file).
void expect_all_tables_sound(const std::string& root) {
  // Only the root directory itself is scanned, not subdirectories, and only files with the .qrm
  // extension.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().extension() != ".qrm") continue;
    auto writer = qrm::open_writer(entry.path().string());
    EXPECT_TRUE(writer.has_value()) << entry.path() << ": " << qrm::error_name(writer.error());
  }
}

class PhoneTools : public ChassisTest {
 protected:
  // alice and bob are enrolled as human lines before each test. Any other name, such as carol, has
  // no line unless a test enrolls it.
  void SetUp() override {
    ChassisTest::SetUp();
    alice_ = enroll(root(), "alice", "human");
    bob_ = enroll(root(), "bob", "human");
  }
  // A delegation or mute row, written as the phone's own verbs would.
  void delegate(const tarnwick::Line& user, const tarnwick::Line& agent, bool inherit) {
    // Fields are user bcid, agent bcid and the inherit flag. Each call appends a new row rather
    // than changing an earlier one.
    append(path("tarnwick-deleg.qrm"), tarnwick::delegation_fields(),
           {qrm::Value::fixed(std::span<const std::uint8_t>(user.bcid)),
            qrm::Value::fixed(std::span<const std::uint8_t>(agent.bcid)),
            qrm::Value::boolean(inherit)});
  }
  void mute(const tarnwick::Line& agent, const std::string& source) {
    // Fields are the muting agent's bcid and the source's name as text.
    append(path("tarnwick-mutes.qrm"), tarnwick::mute_fields(),
           {qrm::Value::fixed(std::span<const std::uint8_t>(agent.bcid)),
            qrm::Value::variable(source)});
  }
  // A retirement ledger row: `was` superseded by `line` (absent for a plain retirement).
  void retire(const std::string& file, const tarnwick::Line& was,
              const std::optional<tarnwick::Line>& successor,
              const std::optional<std::string>& reason) {
    // Fields are line, nullable, for the successor; was for the retired line; at; and reason,
    // nullable. The value 1 in at is only a timestamp for the row.
    const std::vector<qrm::FieldSpec> fields = {
        chassis::fixed_bytes_field("line", 16, true), chassis::fixed_bytes_field("was", 16),
        chassis::timestamp_field("at"), chassis::text_field("reason", true)};
    append(path(file), fields,
           {successor ? qrm::Value::fixed(std::span<const std::uint8_t>(successor->bcid))
                      : qrm::Value::null(),
            qrm::Value::fixed(std::span<const std::uint8_t>(was.bcid)), qrm::Value::signed64(1),
            reason ? qrm::Value::variable(*reason) : qrm::Value::null()});
  }

  static void append(const std::string& file, const std::vector<qrm::FieldSpec>& fields,
                     const std::vector<qrm::Value>& values) {
    // The table is created with these fields only when missing. Otherwise the existing schema must
    // accept the values. Each row is committed at once, so the next server call sees it.
    auto writer =
        platform::path_exists(file) ? qrm::open_writer(file) : qrm::create_table(file, fields, 16);
    ASSERT_TRUE(writer.has_value()) << file;
    ASSERT_TRUE(qrm::append_row(*writer, values).has_value());
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }

  tarnwick::Line alice_;
  tarnwick::Line bob_;
};

// Holding, reading and the read cursor.
TEST_F(PhoneTools, ATextIsHeldUntilReadAndReadingAcknowledges) {
  Seat alice(root(), "alice");
  Seat bob(root(), "bob");

  Answer empty = bob.call("phone_inbox");
  EXPECT_FALSE(empty.is_error) << empty.text;
  EXPECT_TRUE(holds(empty.text, "0 held · 0 unread · cursor none\nnothing held")) << empty.text;
  EXPECT_TRUE(
      holds(empty.text, "nothing new · cursor none · read cursor unchanged · 0 would inject"));

  const std::string bob12 = tarnwick::bcid_hex(bob_.bcid).substr(0, 12);
  // "Bob" finds the line bob, so names match regardless of case. The body loses its outer spaces
  // but keeps its inner newline: "  lunch?\nat noon  " becomes "lunch?\nat noon".
  Answer sent = alice.call("phone_text", R"({"to":"Bob","body":"  lunch?\nat noon  "})");
  EXPECT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(line_starting(sent.text, "✉"), "✉ TEXTO · to bob " + bob_.number + " · from alice");
  EXPECT_TRUE(holds(sent.text, "lunch?"));
  EXPECT_TRUE(
      holds(sent.text, "held · not subscribed; the line reads it on its next inbox · seq 0"));
  EXPECT_TRUE(holds(sent.text, "seq 0 · held")) << sent.text;
  EXPECT_TRUE(holds(sent.text, bob12));
  // The recipient can also be named by number. The second text gets seq 1.
  Answer second = alice.call("phone_text", R"({"to":")" + bob_.number + R"(","body":"and 2"})");
  EXPECT_TRUE(holds(second.text, "seq 1 · held")) << second.text;

  Answer inbox = bob.call("phone_inbox");
  EXPECT_EQ(line_starting(inbox.text, "✉"), "✉ BOÎTE · bob · 2 unread of 2 held");
  // The sender column is padded to 14 characters ("alice" plus 9 spaces) and followed by one
  // space. The text listing shows the newline as a space, while the structured body keeps it.
  const std::string from_alice = "alice" + std::string(9, ' ') + " ";
  EXPECT_TRUE(holds(inbox.text, "2 held · 2 unread · cursor none\n· #0 " + from_alice +
                                    "lunch? at noon\n· #1 " + from_alice + "and 2"))
      << inbox.text;
  EXPECT_TRUE(holds(inbox.text, "2 shown · read cursor → #1 · 0 would inject"));
  // The "at" values are copied from the answer itself, since they are times. cursor is null
  // because it is reported as it stood before this read, which then moves it to #1.
  EXPECT_EQ(wire::json_write(inbox.structured),
            R"({"messages":[{"id":0,"from":"alice","at":)" +
                wire::json_write(cell(cell(inbox.structured, "messages").as_array()->at(0), "at")) +
                R"(,"body":"lunch?\nat noon"},{"id":1,"from":"alice","at":)" +
                wire::json_write(cell(cell(inbox.structured, "messages").as_array()->at(1), "at")) +
                R"(,"body":"and 2"}],"held":2,"unread":2,"cursor":null})");

  // Everything read: nothing new, and no cursor row is written.
  const std::uint64_t cursor_rows = rows_in(path("tarnwick-cursors.qrm"));
  Answer again = bob.call("phone_inbox");
  // With the cursor at #1, nothing is new, and the answer points to all:true.
  EXPECT_TRUE(holds(again.text,
                    "2 held · 0 unread · cursor #1\nnothing new · phone_inbox all:true "
                    "for the whole hold"))
      << again.text;
  EXPECT_TRUE(
      holds(again.text, "nothing new · cursor #1 · read cursor unchanged · 0 would inject"));
  // A read that finds nothing new must not append a cursor row.
  EXPECT_EQ(rows_in(path("tarnwick-cursors.qrm")), cursor_rows);

  // The whole hold, and since in its accepted spellings.
  Answer whole = bob.call("phone_inbox", R"({"all":"true"})");
  EXPECT_TRUE(holds(whole.text, "2 shown · read cursor → #1")) << whole.text;
  Answer since = bob.call("phone_inbox", R"({"since":"#0"})");
  EXPECT_TRUE(holds(since.text, "· #1 alice")) << since.text;
  EXPECT_FALSE(holds(since.text, "#0 alice"));
  Answer bad_since = bob.call("phone_inbox", R"({"since":"x"})");
  EXPECT_TRUE(holds(bad_since.text, "nothing new · phone_inbox all:true")) << bad_since.text;

  // phone_read moves the cursor only forward and always carries the full body.
  Answer read = bob.call("phone_read", R"({"id":"0"})");
  EXPECT_FALSE(read.is_error) << read.text;
  EXPECT_EQ(line_starting(read.text, "✉"), "✉ LIRE · #0 · from alice · to bob");
  EXPECT_TRUE(holds(read.text, "read in full · read cursor unchanged · delivery cursor unchanged"));
  EXPECT_EQ(text(cell(cell(read.structured, "messages").as_array()->at(0), "body")),
            "lunch?\nat noon");
  alice.call("phone_text", R"({"to":"bob","body":"three"})");
  Answer forward = bob.call("phone_read", R"({"id":2})");
  EXPECT_TRUE(holds(forward.text, "read cursor → #2")) << forward.text;

  // Another line's inbox, named by who, moves that line's cursor.
  Answer for_alice = bob.call("phone_inbox", R"({"who":"alice"})");
  // The who argument reads alice's inbox, which holds nothing, not bob's.
  EXPECT_TRUE(holds(for_alice.text, "BOÎTE · alice · 0 unread of 0 held")) << for_alice.text;
  expect_all_tables_sound(root());
}

// Injection follows subscriptions, delegations with inherit, mutes and unsubscribes.
TEST_F(PhoneTools, WhatWouldInjectFollowsSubscriptionsDelegationsAndMutes) {
  tarnwick::Line gina = enroll(root(), "gina", "human");
  Seat alice(root(), "alice");
  Seat bob(root(), "bob");

  Answer sub = bob.call("phone_subscribe", R"({"source":"alice"})");
  EXPECT_FALSE(sub.is_error) << sub.text;
  EXPECT_TRUE(holds(sub.text, "ABONNER · alice · by bob")) << sub.text;
  EXPECT_TRUE(holds(sub.text, "bob now hears alice · texts from it will inject"));
  EXPECT_TRUE(
      holds(bob.call("phone_subscribe", R"({"source":"alice"})").text, "already subscribed"));

  Answer heard = alice.call("phone_text", R"({"to":"bob","body":"ping"})");
  EXPECT_TRUE(holds(heard.text, "delivered · subscribed, it will inject · seq 0")) << heard.text;
  EXPECT_TRUE(holds(heard.text, "seq 0 · will inject"));
  Answer inbox = bob.call("phone_inbox");
  EXPECT_TRUE(holds(inbox.text, "⊳ #0 alice")) << inbox.text;
  EXPECT_TRUE(holds(inbox.text, "1 would inject"));

  // bob delegates to gina with inherit: gina hears alice too, until the delegation is withdrawn
  // or gina mutes alice.
  const std::string to_gina = R"({"to":"gina","body":"hi gina"})";
  delegate(bob_, gina, true);
  EXPECT_TRUE(holds(alice.call("phone_text", to_gina).text, "will inject"));
  // Delegations are appended, not overwritten. The expectations show the row written last for the
  // pair decides, so inherit false puts gina back to held.
  delegate(bob_, gina, false);
  EXPECT_TRUE(holds(alice.call("phone_text", to_gina).text, "seq 2 · held"));
  delegate(bob_, gina, true);
  // With inherit back on, gina's mute of alice still keeps alice's text held.
  mute(gina, "alice");
  EXPECT_TRUE(holds(alice.call("phone_text", to_gina).text, "seq 3 · held"));

  Answer unsub = bob.call("phone_unsubscribe", R"({"source":"alice"})");
  EXPECT_TRUE(holds(unsub.text, "DÉSABONNER · alice · by bob")) << unsub.text;
  EXPECT_TRUE(holds(unsub.text, "bob no longer hears alice · its texts are held only"));
  EXPECT_TRUE(holds(unsub.text, "1 subscription row(s) removed"));
  // A second unsubscribe removes no rows.
  EXPECT_TRUE(holds(bob.call("phone_unsubscribe", R"({"source":"alice"})").text,
                    "0 subscription row(s) removed"));
  EXPECT_TRUE(holds(alice.call("phone_text", R"({"to":"bob","body":"x"})").text, "seq 4 · held"));
  expect_all_tables_sound(root());
}

// Refusals, and no rows written by any of them.
TEST_F(PhoneTools, RefusalsSayWhatIsMissingAndWriteNothing) {
  Seat alice(root(), "alice");
  // carol is never enrolled, so this seat has no presented line.
  Seat nobody(root(), "carol");
  // The enroll hints in the refusals name this chassis.
  const std::string chassis = chassis::chassis_name();

  struct Case {
    Seat* seat;
    std::string tool;
    std::string arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&nobody, "phone_text", R"({"to":"bob","body":"x"})",
       "no presented line: the caller declared 'carol' (via desk) and the directory has no such "
       "line. Declare ORVANE_PHONE in the desk view and enroll it: tarnwick enroll \"<name>\" "
       "--seat " +
           chassis},
      {&alice, "phone_text", R"({"to":"bob","body":"   "})", "an empty text is not a text"},
      {&alice, "phone_text", R"({"to":"zed","body":"x"})",
       "REFUSÉ · to zed · from alice\nno such line · nothing held, nothing sent\nenroll: tarnwick "
       "enroll \"zed\" --seat " +
           chassis},
      {&alice, "phone_call", R"({"to":"zed","body":""})",
       "no such line: zed · a call to nobody is refused"},
      {&alice, "phone_whois", R"({"query":"zed"})", "no such line: zed"},
      {&alice, "phone_inbox", R"({"who":"zed"})", "no such line: zed"},
      {&alice, "phone_subscribe", R"({"source":"zed"})", "no such line: zed"},
      {&alice, "phone_read", R"({"id":"seven"})", "id must be a held message number"},
      {&alice, "phone_read", R"({"id":7})", "no held message #7 for alice"},
  };
  for (const Case& c : cases) {
    Answer answer = c.seat->call(c.tool, c.arguments);
    EXPECT_TRUE(answer.is_error) << c.tool << c.arguments;
    EXPECT_TRUE(holds(answer.text, c.expected)) << c.tool << c.arguments << "\n" << answer.text;
  }
  // None of the refusals created a held text or a call row.
  EXPECT_EQ(rows_in(path("tarnwick-inbox.qrm")), 0u);
  EXPECT_EQ(rows_in(path("tarnwick-calls.qrm")), 0u);

  // A server that holds no phone tables and forwards nothing (a hub; a spoke forwards them)
  // answers with the authority's refusals.
  Outcome hub = run_server(
      {"serve", "--stdio", "--role", "hub"},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_dir"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"phone_inbox","arguments":{"who":"bob"}}})"
      "\n",
      {{"DORSK_ROOT", root()},
       {"ORVANE_PHONE", "alice"},
       {"ORVANE_PLAN", "fleet"},
       {"VELMARA_CAP", ""}});
  EXPECT_EQ(hub.exit_code, 0) << hub.err;
  const std::string no_directory = "not on this plan: directory is held by the authority";
  // The first line of output is the reply to id 1, and the rest is the reply to id 2.
  const std::size_t reply_end = hub.out.find('\n');
  ASSERT_NE(reply_end, std::string::npos) << hub.out;
  EXPECT_TRUE(holds(hub.out.substr(0, reply_end), no_directory)) << hub.out;
  EXPECT_TRUE(holds(hub.out.substr(reply_end + 1), no_directory)) << hub.out;
}

TEST_F(PhoneTools, CallsCountTheirOwnRows) {
  Seat alice(root(), "alice");
  // A text is sent first, so that "call 0" shows calls are counted in their own table, not in the
  // inbox's sequence.
  alice.call("phone_text", R"({"to":"bob","body":"a text first"})");
  Answer placed = alice.call("phone_call", R"({"to":"bob","body":""})");
  EXPECT_FALSE(placed.is_error) << placed.text;
  EXPECT_EQ(line_starting(placed.text, "☎"), "☎ APPEL · to bob " + bob_.number + " · from alice");
  EXPECT_TRUE(holds(placed.text,
                    "placed · seq 0 · the seat stops and picks up · a call for "
                    "text-sized news is a ledger offense"));
  EXPECT_TRUE(holds(placed.text, "call 0 placed"));
  EXPECT_TRUE(
      holds(alice.call("phone_call", R"({"to":"bob","body":"now"})").text, "call 1 placed"));
  // The two calls are the only rows in the calls table.
  EXPECT_EQ(rows_in(path("tarnwick-calls.qrm")), 2u);

  // The user plan has no voice.
  Seat quiet(root(), "alice", "user");
  EXPECT_TRUE(quiet.call("phone_call", R"({"to":"bob","body":"x"})").is_error);
}

// The directory and whois, with current, superseded, retired, long-named and agent lines.
TEST_F(PhoneTools, TheDirectoryShowsCurrentLinesAndHidesCaplessAgents) {
  const std::string long_name(30, 'z');
  tarnwick::Line agent = enroll(root(), "robo", "agent");
  tarnwick::Line old_line = enroll(root(), "olga", "human");
  tarnwick::Line new_line = enroll(root(), "olga2", "human");
  tarnwick::Line gone = enroll(root(), "gus", "human");
  enroll(root(), long_name, "human");
  // olga is superseded by olga2, and gus is retired with the reason "left".
  retire("tarnwick-was.qrm", old_line, new_line, std::nullopt);
  retire("tarnwick-was.qrm", gone, std::nullopt, "left");
  Seat alice(root(), "alice");

  Answer listed = alice.call("phone_dir");
  EXPECT_FALSE(listed.is_error) << listed.text;
  // The four lines are alice, bob, olga2 and the long name. olga and gus are retired, and robo, an
  // agent without a capability, is the one hidden.
  EXPECT_TRUE(holds(listed.text, "ANNUAIRE · 4 lines · les pages d'or")) << listed.text;
  EXPECT_TRUE(holds(listed.text, "4 read · 1 hidden"));
  // The name column is padded to 18 characters ("alice" plus 13 spaces). The 30-character name is
  // shown in full with no padding before " [human]".
  EXPECT_TRUE(holds(listed.text, alice_.number + "  alice" + std::string(13, ' ') +
                                     " [human] @seat1  ◇" +
                                     tarnwick::bcid_hex(alice_.bcid).substr(0, 12)));
  EXPECT_TRUE(holds(listed.text, long_name + " [human]"));
  // The trailing space keeps "olga2" from matching.
  EXPECT_FALSE(holds(listed.text, "olga "));
  EXPECT_FALSE(holds(listed.text, "gus"));
  EXPECT_FALSE(holds(listed.text, "robo"));
  EXPECT_EQ(wire::json_write(cell(listed.structured, "hidden_count")), "1");
  const wire::JsonValue& first = cell(listed.structured, "lines").as_array()->at(0);
  EXPECT_EQ(wire::json_write(first), R"({"number":")" + alice_.number + R"(","bcid":")" +
                                         tarnwick::bcid_hex(alice_.bcid) +
                                         R"(","name":"alice","kind":"human","seat":"seat1"})");

  // all:true reads five lines, robo included, and hides none.
  Answer everything = alice.call("phone_dir", R"({"all":true})");
  EXPECT_TRUE(holds(everything.text, "5 read · 0 hidden")) << everything.text;

  // A live capability naming the agent (in any case) lists it; an expired one does not; the
  // revocation of the live one hides it again.
  auto cap = [](const std::string& kind, const std::string& token, std::int64_t expires_at) {
    CapabilityValues v;
    v.kind = kind;
    v.label = "robo-cap";
    v.line = "ROBO";
    v.plan = "user";
    v.token_sha256 = token;
    v.expires_at = expires_at;
    ASSERT_TRUE(append_capability_row(v).has_value());
  };
  cap("cap", std::string(64, 'e'), 1);
  EXPECT_TRUE(holds(alice.call("phone_dir").text, "4 read · 1 hidden"));
  cap("cap", std::string(64, 'a'), 0);
  Answer capped = alice.call("phone_dir");
  EXPECT_TRUE(holds(capped.text, "5 read · 0 hidden")) << capped.text;
  EXPECT_TRUE(holds(capped.text, "robo"));
  cap("revoked", std::string(64, 'a'), 0);
  EXPECT_TRUE(holds(alice.call("phone_dir").text, "4 read · 1 hidden"));

  // The superseded line resolves to its successor; the retired one to itself.
  Answer whois = alice.call("phone_whois", R"({"query":"olga"})");
  EXPECT_TRUE(holds(whois.text, "QUI EST-CE · olga")) << whois.text;
  EXPECT_TRUE(holds(whois.text, new_line.number + "  olga2 [human] @seat1"));
  EXPECT_TRUE(holds(whois.text, "1 resolved"));
  EXPECT_TRUE(holds(alice.call("phone_whois", R"({"query":"gus"})").text, gone.number + "  gus"));

  // A successor outside the directory leaves the line listed but unresolvable.
  tarnwick::Line phantom = old_line;
  // Flipping the first byte gives a bcid that no enrolled line has.
  phantom.bcid[0] ^= 0xFF;
  retire("tarnwick-was.qrm", agent, phantom, std::nullopt);
  Answer broken = alice.call("phone_whois", R"({"query":"robo"})");
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(holds(broken.text, "supersession points to a missing directory line")) << broken.text;
  // Even though it cannot be resolved, robo is still listed under all:true.
  EXPECT_TRUE(holds(alice.call("phone_dir", R"({"all":true})").text, "robo"));
}

TEST_F(PhoneTools, TheCustodyScreenKeepsSecretsOutOfDirectoryAnswers) {
  // The secret store (a stand-in) holds the name "bob".
  const std::string names = path("coffer-names.txt");
  {
    std::ofstream out(names);
    out << "  bob \n";
  }
  write_text_rows(path("crates.qrm"), {"crate", "bin"}, {{"coffer", COFFER_STANDIN_BIN}});
  // A line name that looks like credential material is refused whether or not a store is
  // configured. Because phone_dir would list it, the whole directory answer is refused.
  enroll(root(), "my_password", "human");
  Seat alice(root(), "alice");
  // The server hands its environment on to the store it runs.
  Seat screened(root(), "alice", "fleet", {{"COFFER_STANDIN_NAMES", names}});

  // Each case is a seat, a tool, its arguments and the refusal text expected, where an empty text
  // means the call must succeed.
  const std::vector<std::tuple<Seat*, std::string, std::string, std::string>> cases = {
      {&alice, "phone_whois", R"({"query":"alice"})", ""},
      {&alice, "phone_whois", R"({"query":"my_password"})", "custody-refused: credential-material"},
      {&alice, "phone_dir", "{}", "custody-refused: credential-material"},
      {&screened, "phone_whois", R"({"query":"bob"})", "custody-refused: coffer-name"},
      {&screened, "phone_whois", R"({"query":"alice"})", ""},
  };
  for (const auto& [seat, tool, arguments, refusal] : cases) {
    Answer answer = seat->call(tool, arguments);
    EXPECT_EQ(answer.is_error, !refusal.empty()) << tool << arguments << "\n" << answer.text;
    if (!refusal.empty()) {
      // The refusal reason has to sit on a line of its own.
      EXPECT_TRUE(holds(answer.text, "\n" + refusal + "\n")) << answer.text;
      // The refused answer shows nothing of what was screened.
      EXPECT_FALSE(holds(answer.text, "[human]")) << answer.text;
    }
  }
}

// A FIFO where a table belongs (left by accident or by malice) is refused as unreadable the
// moment it is opened; no start-up, request or command waits for a writer that never comes.
TEST_F(PhoneTools, AFifoInPlaceOfATableIsRefusedNotWaitedOn) {
  make_authority(root());
  const std::chrono::seconds limit(20);
  // A FIFO in place of one of these three tables must not stop start-up or the inbox from
  // answering. Only a non-empty reply is checked, not the error flag.
  for (const std::string table : {"livery.qrm", "plans.qrm", "sockets.qrm"}) {
    std::filesystem::remove(path(table));  // what an earlier start made
    test_support::make_fifo(path(table));
    {
      Seat bob(root(), "bob");  // start-up and initialize answer
      Answer inbox = bob.call("phone_inbox");
      EXPECT_FALSE(inbox.text.empty()) << table;
    }
    std::filesystem::remove(path(table));
  }
  // A FIFO in place of the inbox or cursor table fails the inbox call with QRM_E_IO.
  for (const std::string table : {"tarnwick-inbox.qrm", "tarnwick-cursors.qrm"}) {
    std::filesystem::remove(path(table));  // what an earlier start made
    test_support::make_fifo(path(table));
    {
      Seat bob(root(), "bob");
      Answer inbox = bob.call("phone_inbox");
      EXPECT_TRUE(inbox.is_error) << table;
      EXPECT_TRUE(holds(inbox.text, "QRM_E_IO")) << table << ": " << inbox.text;
    }
    std::filesystem::remove(path(table));
  }
  std::filesystem::remove(path("caps.qrm"));
  test_support::make_fifo(path("caps.qrm"));
  // The cap mint command runs with a 20-second limit. Not timing out, exit code 2 and the caps.qrm
  // error show it refused the FIFO instead of blocking on it.
  auto minted = platform::run_to_end(
      test_support::clean_child(server_binary(), {"cap", "mint", "--line", "alice"},
                                {{"DORSK_ROOT", root()}}),
      "", limit);
  ASSERT_TRUE(minted.has_value());
  EXPECT_FALSE(minted->timed_out);
  EXPECT_EQ(minted->status.code, 2);
  EXPECT_TRUE(holds(minted->err, "caps.qrm: QRM_E_IO")) << minted->err;
}

TEST_F(PhoneTools, TextsFromManyProcessesAtOnceAreNeverLostSilently) {
  constexpr int kSeats = 4;
  constexpr int kTexts = 8;
  std::vector<std::unique_ptr<Seat>> seats;
  // Four seats for alice, each a separate server process, all writing to the same inbox table.
  for (int i = 0; i < kSeats; ++i) seats.push_back(std::make_unique<Seat>(root(), "alice"));

  std::mutex mutex;
  std::multiset<std::string> seqs;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSeats; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kTexts; ++n) {
        // The bodies run t0 to t7 for each seat.
        Answer a =
            seats[i]->call("phone_text", R"({"to":"bob","body":"t)" + std::to_string(n) + "\"}");
        if (a.is_error) {
          // A send that meets another writer says so with the store's error.
          EXPECT_TRUE(holds(a.text, "QRM_E_IO")) << a.text;
          ++failures;
          continue;
        }
        // The held line carries the text's seq. The threads share the multiset, so it is filled
        // under the mutex.
        std::string what = line_starting(a.text, "held · not subscribed");
        std::lock_guard lock(mutex);
        seqs.insert(what);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every landed text has its own id, and exactly the landed texts are in the inbox.
  EXPECT_EQ(std::set<std::string>(seqs.begin(), seqs.end()).size(), seqs.size());
  EXPECT_EQ(rows_in(path("tarnwick-inbox.qrm")), seqs.size());
  EXPECT_EQ(seqs.size() + static_cast<std::size_t>(failures.load()),
            static_cast<std::size_t>(kSeats * kTexts));
  // Ending every server process before the table check ensures none is still writing.
  seats.clear();
  expect_all_tables_sound(root());
}

}  // namespace
}  // namespace tarnwick_mcp::testing
