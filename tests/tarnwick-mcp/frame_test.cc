/*
 * Exercises the tool-call frame against a temporary chassis root. Refusals, handler errors, rate
 * ceilings, single use, lobby state and ledger contention each become a card plus a row in
 * calls.qrm. The Frame fixture appends rows to sockets.qrm and plans.qrm, mints alice's
 * capabilities, and builds the expected card text and refusal JSON from state_, which starts on
 * the authority role. Most tests count calls.qrm rows from zero, so each call's expected row index
 * is known in advance. Further tests drive the frame through separate processes racing on one
 * single-use capability, through tools/list, and through the cap_validate request.
 */
#include "tarnwick-mcp/frame/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "qrm-core/write.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/access/minting.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/frame/answer.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "tarnwick-mcp/session/requests.h"
#include "tarnwick/directory.h"
#include "tests/support/child_environment.h"

namespace tarnwick_mcp::testing {
namespace {

using Names = std::vector<std::string>;

// The user plan's tools in the order tools/list returns them. Tests compare whole vectors, so
// order matters.
const Names kUserTools = {"phone_dir",  "phone_whois",     "phone_text",        "phone_inbox",
                          "phone_read", "phone_subscribe", "phone_unsubscribe", "phone_ask"};

// The 58-character separator line a card puts between its heading and its body.
std::string rule() {
  std::string out;
  for (int i = 0; i < 58; ++i) out += "─";
  return out;
}

// How result_sha256 and orient_hash values appear in ledger rows: the hex digest with a "0x"
// prefix.
std::string hex_of(std::string_view text) { return "0x" + qrm::sha256_hex(text); }

// A line declared by name through the desk. Without a plan the frame treats the call under the
// public plan, as the second refusal case's text shows.
PresentedLine declared(std::string name, std::optional<std::string> plan = std::nullopt) {
  PresentedLine line;
  line.declared = std::move(name);
  line.via = "desk";
  line.plan = std::move(plan);
  return line;
}

// Members are added in the order given. This matters where written JSON text is compared as a
// string.
wire::JsonValue object(std::initializer_list<std::pair<std::string, wire::JsonValue>> members) {
  wire::JsonValue o = wire::JsonValue::object();
  for (const auto& [key, value] : members) o.add(key, value);
  return o;
}

// tokens_ numbers minted tokens vm_1, vm_2, and so on. CapValidateIsAnsweredOnTheAuthorityOnly
// relies on its first capability being vm_1.
class Frame : public ChassisTest {
 protected:
  // Grants spell to agent in sockets.qrm with state "on" or otherwise. Rows are appended, never
  // replaced.
  void socket(const std::string& agent, const std::string& spell, const std::string& state) {
    const qrm::FieldSpec fields[] = {chassis::text_field("agent"), chassis::text_field("spell"),
                                     chassis::text_field("state")};
    append_rows(path("sockets.qrm"), fields,
                {object({{"agent", agent}, {"spell", spell}, {"state", state}})});
  }

  // kind "plan" defines a plan's tool list and optional per-minute ceiling. kind "state" with
  // tools "open" or "shut" sets a named plan's state, as the lobby test uses. per_day is never set
  // here.
  void plan_row(const std::string& kind, const std::string& name, const std::string& tools,
                std::optional<std::int64_t> per_minute = std::nullopt) {
    const qrm::FieldSpec fields[] = {
        chassis::text_field("kind"),         chassis::text_field("name"),
        chassis::text_field("tools"),        chassis::text_field("by_cell"),
        chassis::timestamp_field("at"),      chassis::i64_field("per_minute", true),
        chassis::i64_field("per_day", true),
    };
    wire::JsonValue row = object({{"kind", kind},
                                  {"name", name},
                                  {"tools", tools},
                                  {"by_cell", "test"},
                                  {"at", std::int64_t{1}}});
    if (per_minute) row.add("per_minute", *per_minute);
    append_rows(path("plans.qrm"), fields, {row});
  }

  // A capability of alice stored in caps.qrm, presented as the door would present it.
  PresentedLine capability(const std::string& plan, std::optional<std::int64_t> per_minute,
                           std::optional<std::int64_t> per_day, bool single_use) {
    // Only the token's SHA-256 is stored in caps.qrm. The plain token is then presented, as a
    // client would present it.
    std::string token = "vm_" + std::to_string(++tokens_);
    CapabilityValues v;
    v.kind = "cap";
    v.label = "test-" + std::to_string(tokens_);
    v.line = "alice";
    v.plan = plan;
    v.token_sha256 = qrm::sha256_hex(std::string_view(token));
    v.per_minute = per_minute;
    v.per_day = per_day;
    v.single_use = single_use;
    auto row = append_capability_row(v);
    EXPECT_TRUE(row.has_value()) << row.error();
    auto line = capability_presented_line(token);
    EXPECT_TRUE(line.has_value()) << line.error();
    // An empty line on failure lets the calling test go on to report its own expectations.
    return line.value_or(PresentedLine{});
  }

  velmara::ToolResult call(const PresentedLine& line, std::string_view tool,
                           const wire::JsonValue& arguments = wire::JsonValue::object()) {
    return call_tool(state_, line, tool, arguments);
  }

  // The role is read at call time, so expected objects follow any change the test makes to
  // state_.role.
  std::string refusal_object(std::string_view error, std::string_view tool) const {
    return wire::json_write(object({{"error", error},
                                    {"tool", tool},
                                    {"chassis", chassis::chassis_name()},
                                    {"role", velmara::role_name(state_.role)}}));
  }

  // Card layout: livery header, heading, rule, body, and the witness line, joined by newlines with
  // no trailing newline.
  std::string card(std::string_view heading, std::string_view body, std::string_view witness) {
    return card_header(state_.livery) + "\n" + std::string(heading) + "\n" + rule() + "\n" +
           std::string(body) + "\n" + std::string(witness);
  }

  ServerState state_ = [] {
    ServerState s;
    s.role = velmara::Role::kAuthority;
    return s;
  }();
  int tokens_ = 0;
};

// The first two case texts carry the live chassis name, so it is fetched once here.
TEST_F(Frame, RefusalsOfTheFrameAreCardsWithTheirLedgerRows) {
  std::string chassis_name = chassis::chassis_name();
  struct Case {
    velmara::Role role;
    PresentedLine line;
    std::string tool;
    std::string text;
    // An unknown tool's heading omits "by <who>", and its witness ends in "refused" alone.
    bool unknown;  // the unknown-tool form of heading and witness
  };
  const Case cases[] = {
      {velmara::Role::kAuthority, declared("alice"), "nope", "not on this plan: unknown tool",
       true},
      {velmara::Role::kAuthority, declared("alice"), "phone_text",
       "not on this plan: no capability for phone_text under the public plan on " + chassis_name +
           "\nplan: a row in plans.qrm (kind=line name=\"alice\" tools=\"…\"), or a capability "
           "minted with --plan",
       false},
      {velmara::Role::kAuthority, declared("alice", "cell"), "phone_call", "no voice on this plan",
       false},
      {velmara::Role::kAuthority, declared("alice", "guest"), "phone_call", "no voice on this plan",
       false},
      {velmara::Role::kAuthority, declared("alice", "cash"), "phone_call", "no voice on this plan",
       false},
      {velmara::Role::kAuthority, declared("alice", "user"), "cap_mint",
       "gem not socketed: cap_mint is not socketed on alice (sockets.qrm)", false},
      {velmara::Role::kAuthority, declared("alice", "guest"), "cap_mint",
       "gem not socketed: cap_mint is outside the guest pool", false},
      {velmara::Role::kSpoke, declared("alice", "fleet"), "cap_mint",
       "not this role: cap_mint is served by the authority", false},
      {velmara::Role::kAuthority, PresentedLine{.plan = "user"}, "pool_admit",
       "gem not socketed: pool_admit: no line presented", false},
      {velmara::Role::kAuthority, declared("alice", "lobby"), "phone_text",
       "gem not socketed: phone_text is outside the lobby kit", false},
      {velmara::Role::kAuthority, declared("alice", "lobby"), "nope",
       "gem not socketed: nope is outside the lobby kit", true},
  };
  // calls.qrm starts empty, so the n-th case's call must land in row n. That row index also
  // appears in the card's witness.
  std::uint64_t row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " / " + c.text);
    state_.role = c.role;
    std::string who = display_form(c.line);
    // The argument object {"x":1} is billed verbatim in the args column.
    velmara::ToolResult result = call(c.line, c.tool, object({{"x", 1}}));
    EXPECT_TRUE(result.is_error);
    std::string heading = "REFUSÉ · " + c.tool + (c.unknown ? "" : " · by " + who);
    std::string witness = "❧ témoin  " + who + " · " + c.tool + " · calls.qrm " +
                          std::to_string(row) + " · " +
                          (c.unknown ? "refused" : "refused, nothing changed");
    EXPECT_EQ(result.text, card(heading, c.text, witness));
    EXPECT_EQ(result.structured_content, refusal_object(c.text, c.tool));

    auto rows = rows_of(path("calls.qrm"));
    ASSERT_EQ(rows.size(), row + 1);
    const wire::JsonValue& billed = rows[row];
    EXPECT_EQ(text(cell(billed, "verb")), c.tool);
    EXPECT_EQ(text(cell(billed, "args")), R"({"x":1})");
    EXPECT_EQ(text(cell(billed, "warden_verdict")), "refused:" + c.text);
    EXPECT_EQ(text(cell(billed, "status")), "err");
    EXPECT_EQ(cell(billed, "exit_code"), wire::JsonValue(1));
    // A frame refusal bills the hash of empty text and, for a declared line, a null orient_hash,
    // unlike handler errors below.
    EXPECT_EQ(text(cell(billed, "result_sha256")), hex_of(""));
    EXPECT_TRUE(cell(billed, "orient_hash").is_null());
    ++row;
  }
}

// The socket lets peer_mint reach the hub's handler in the last case, where it still meets an
// unknown tool.
TEST_F(Frame, HandlerErrorsAreRefusalCardsBilledUnderThePlan) {
  socket("alice", "peer_mint", "on");
  struct Case {
    velmara::Role role;
    std::string plan;
    std::string name;  // as called
    std::string tool;  // as billed
    std::string text;
  };
  // The first case calls " phone_dir " with spaces: the frame trims the name, and both the card
  // and the ledger show phone_dir.
  const Case cases[] = {
      {velmara::Role::kAuthority, "user", " phone_dir ", "phone_dir",
       "not on this plan: directory is held by the authority"},
      {velmara::Role::kAuthority, "fleet", "mcp_mount", "mcp_mount", "name and cmd required"},
      {velmara::Role::kAuthority, "fleet", "gh_search", "gh_search", "unknown tool gh_search"},
      {velmara::Role::kHub, "user", "peer_mint", "peer_mint", "unknown tool peer_mint"},
  };
  std::uint64_t row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.role = c.role;
    velmara::ToolResult result = call(declared("alice", c.plan), c.name);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, card("REFUSÉ · " + c.tool + " · by alice", c.text,
                                "❧ témoin  alice · " + c.tool + " · calls.qrm " +
                                    std::to_string(row) + " · refused, nothing changed"));
    EXPECT_EQ(result.structured_content, refusal_object(c.text, c.tool));
    auto rows = rows_of(path("calls.qrm"));
    ASSERT_EQ(rows.size(), row + 1);
    EXPECT_EQ(text(cell(rows[row], "verb")), c.tool);
    // Handler errors pass the plan gate, so the verdict is "plan:<plan>" rather than "refused:…",
    // and the refusal text itself is hashed into result_sha256.
    EXPECT_EQ(text(cell(rows[row], "warden_verdict")), "plan:" + c.plan);
    EXPECT_EQ(text(cell(rows[row], "status")), "err");
    EXPECT_EQ(cell(rows[row], "exit_code"), wire::JsonValue(1));
    EXPECT_EQ(text(cell(rows[row], "result_sha256")), hex_of(c.text));
    ++row;
  }
}

// Each case mints a fresh capability and makes admitted+2 calls. Admitted calls reach phone_dir,
// which refuses because state_ has no directory. The rest are stopped by the gate. A per_minute of
// 0 admits none, and single use stops after one even with ceilings of 5.
TEST_F(Frame, RateCeilingsAndSingleUseCountTheCapabilitysLedgerRows) {
  struct Case {
    std::string plan;
    std::optional<std::int64_t> per_minute, per_day;
    bool single_use;
    std::size_t admitted;  // calls admitted before the refusals start
    std::string refusal;
  };
  // The "client" plan row has no capability ceilings of its own, so its per_minute of 1 is what
  // limits that case.
  plan_row("plan", "client", "phone_dir", 1);  // the plan's ceiling stands in for the cap's
  const Case cases[] = {
      {"user", 2, std::nullopt, false, 2, "rate ceiling exceeded: per_minute=2"},
      {"user", std::nullopt, 1, false, 1, "rate ceiling exceeded: per_day=1"},
      {"user", std::nullopt, std::nullopt, true, 1, "cap-spent"},
      {"user", 5, 5, true, 1, "cap-spent"},
      {"client", std::nullopt, std::nullopt, false, 1, "rate ceiling exceeded: per_minute=1"},
      {"user", 0, std::nullopt, false, 0, "rate ceiling exceeded: per_minute=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    PresentedLine line = capability(c.plan, c.per_minute, c.per_day, c.single_use);
    ASSERT_TRUE(line.hash.has_value());
    // Earlier cases' rows stay in the ledger, so this case's rows are counted from here.
    std::size_t first_row = rows_of(path("calls.qrm")).size();
    for (std::size_t i = 0; i < c.admitted + 2; ++i) {
      velmara::ToolResult result = call(line, "phone_dir");
      std::string expected =
          i < c.admitted ? "not on this plan: directory is held by the authority" : c.refusal;
      EXPECT_EQ(result.structured_content, refusal_object(expected, "phone_dir")) << i;
    }
    // Every call, refused or not, is billed to the capability.
    auto rows = rows_of(path("calls.qrm"));
    // admitted+2 rows: a refused call is billed as well. With per_minute=2 that makes 4 rows, the
    // last two refused.
    ASSERT_EQ(rows.size(), first_row + c.admitted + 2);
    for (std::size_t i = first_row; i < rows.size(); ++i) {
      EXPECT_EQ(text(cell(rows[i], "orient_hash")), "0x" + *line.hash);
    }
    EXPECT_EQ(text(cell(rows.back(), "warden_verdict")), "refused:" + c.refusal);
  }
}

// Without a state row the lobby is closed. "open" admits only its kit's phone_dir, and a later
// "shut" closes it again.
TEST_F(Frame, LobbyCapabilityNeedsTheOpenLobbyRowAndStaysInsideItsKit) {
  plan_row("plan", "lobby", "phone_dir");
  PresentedLine line = capability("lobby", std::nullopt, std::nullopt, false);
  EXPECT_EQ(call(line, "phone_dir").structured_content,
            refusal_object("lobby closed", "phone_dir"));
  plan_row("state", "lobby", "open");
  EXPECT_EQ(call(line, "phone_dir").structured_content,
            refusal_object("not on this plan: directory is held by the authority", "phone_dir"));
  EXPECT_EQ(call(line, "phone_text").structured_content,
            refusal_object("gem not socketed: phone_text is outside the lobby kit", "phone_text"));
  plan_row("state", "lobby", "shut");  // the last row decides
  EXPECT_EQ(call(line, "phone_dir").structured_content,
            refusal_object("lobby closed", "phone_dir"));
}

// The first call must be billed normally, or the later check for "unbilled" would prove nothing.
TEST_F(Frame, UnwritableLedgerLeavesTheCallAnsweredButUnbilled) {
  PresentedLine alice = declared("alice");
  ASSERT_FALSE(call(alice, "nope").text.ends_with("unbilled · refused"));
  // While this writer is held, the frame cannot append to calls.qrm. An ungated refusal is still
  // answered, with "unbilled" in its witness.
  auto holder = qrm::open_writer(path("calls.qrm"));
  ASSERT_TRUE(holder.has_value());
  velmara::ToolResult result = call(alice, "nope");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, card("REFUSÉ · nope", "not on this plan: unknown tool",
                              "❧ témoin  alice · nope · calls.qrm unbilled · refused"));
  // Only the first call's row exists; the unbilled call added none.
  EXPECT_EQ(rows_of(path("calls.qrm")).size(), 1u);
}

// A gated call that cannot be counted and billed is refused rather than run: the refusal of
// a capability whose ledger is held by another writer for longer than the wait.
constexpr std::string_view kLedgerBusy =
    "rate ceiling exceeded: calls.qrm cannot be written, so the call cannot be counted";

// Gated calls (single use, per_day) must count and bill before running. With the writer held
// throughout, the call is refused unrun. With the writer released within the wait, the call is
// only delayed.
TEST_F(Frame, GatedCallsWaitForTheLedgerWriterAndAreRefusedUnrunWhenItStaysHeld) {
  // calls.qrm must exist before open_writer can hold it.
  call(declared("alice"), "nope");  // calls.qrm exists from here on
  // What phone_dir answers once admitted, on a state without the directory.
  const std::string ran =
      refusal_object("not on this plan: directory is held by the authority", "phone_dir");
  struct Case {
    std::string gate;
    std::optional<std::int64_t> per_minute, per_day;
    bool single_use;
  };
  const Case cases[] = {{"single use", std::nullopt, std::nullopt, true},
                        {"per_day", std::nullopt, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    PresentedLine line = capability("user", c.per_minute, c.per_day, c.single_use);
    const std::size_t rows_before = rows_of(path("calls.qrm")).size();
    {
      auto holder = qrm::open_writer(path("calls.qrm"));
      ASSERT_TRUE(holder.has_value());
      velmara::ToolResult held = call(line, "phone_dir");
      EXPECT_TRUE(held.is_error);
      EXPECT_EQ(held.structured_content, refusal_object(kLedgerBusy, "phone_dir"));
      EXPECT_TRUE(held.text.ends_with("calls.qrm unbilled · refused, nothing changed"))
          << held.text;
    }
    // The refused attempt added no row.
    EXPECT_EQ(rows_of(path("calls.qrm")).size(), rows_before);

    // A writer that lets go within the wait only delays the call, and the refusal above spent
    // nothing of the capability.
    std::optional<std::expected<qrm::Tallow, qrm::Code>> holder;
    // Held in an optional so the releaser thread can reset it after 300 ms, while call() is
    // already waiting.
    holder.emplace(qrm::open_writer(path("calls.qrm")));
    ASSERT_TRUE(holder->has_value());
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.reset();
    });
    velmara::ToolResult waited = call(line, "phone_dir");
    releaser.join();
    EXPECT_EQ(waited.structured_content, ran);
    // The admitted call lands in row rows_before, and the capability was still unspent, so the
    // earlier refusal consumed nothing.
    EXPECT_NE(waited.text.find("calls.qrm " + std::to_string(rows_before) + " · "),
              std::string::npos)
        << waited.text;
  }
}

// A line of a seat's standard output, or what came instead when none arrived in time.
std::string read_line(platform::Child& seat) {
  // Accumulates output until a newline arrives, up to 30 seconds. A timeout or end of output
  // returns a marked string instead of failing, so ASSERT_EQ prints what did arrive.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<no line in time: " + out + ">";
    auto read = seat.read_stdout(out, left);
    if (!read || *read != platform::ReadOutcome::kData) return "<ended: " + out + ">";
  }
  // Anything read past the first newline is discarded.
  return out.substr(0, out.find('\n'));
}

// Seats in separate processes present one single-use capability at the same moment: however
// their calls interleave, exactly one runs.
TEST_F(Frame, RacingSeatsRunASingleUseCapabilityExactlyOnce) {
  // enroll registers alice so that mint_capability can mint her capabilities.
  enroll(root(), "alice");
  call(declared("alice"), "nope");  // plans.qrm and calls.qrm exist: the seats race on the gate
  constexpr int kRounds = 4;
  constexpr int kSeats = 6;
  const std::string spent = "refused " + refusal_object("cap-spent", "phone_dir");
  const std::string busy = "refused " + refusal_object(kLedgerBusy, "phone_dir");
  // Each round mints a fresh single-use capability. Rows from earlier rounds stay in calls.qrm and
  // are told apart by orient_hash.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    MintRequest request;
    request.line = "alice";
    request.plan = "user";
    request.scope = "our";
    request.label = "race-" + std::to_string(round);
    request.minted_by = "cli";
    request.single_use = true;
    auto minted = mint_capability(request);
    ASSERT_TRUE(minted.has_value()) << minted.error();

    std::vector<platform::Child> seats;
    for (int i = 0; i < kSeats; ++i) {
      platform::SpawnOptions options = test_support::clean_child(
          GATE_CALLER_BIN, {"phone_dir"}, {{"DORSK_ROOT", root()}, {"VELMARA_CAP", minted->token}});
      options.pipe_stderr = false;
      auto seat = platform::Child::spawn(options);
      ASSERT_TRUE(seat.has_value()) << seat.error().message;
      seats.push_back(std::move(*seat));
    }
    // "go" is written only after every seat reports ready, so all six calls start as close
    // together as the test can make them.
    for (platform::Child& seat : seats) ASSERT_EQ(read_line(seat), "ready");
    for (platform::Child& seat : seats) ASSERT_TRUE(seat.write_stdin("go\n").has_value());

    int ran = 0;
    std::string answers;
    for (platform::Child& seat : seats) {
      std::string answer = read_line(seat);
      answers += answer + "\n";
      if (answer.starts_with("ran ")) {
        ++ran;
      } else {
        // A loser is refused either because the capability is already spent or because another
        // seat held the ledger longer than the wait. Both leave the capability unrun.
        EXPECT_TRUE(answer == spent || answer == busy) << answer;
      }
    }
    EXPECT_EQ(ran, 1) << answers;
    std::size_t admitted = 0;
    // An admitted call is billed under "plan:user" with the capability's hash. Refused ones carry
    // a "refused:" verdict, so exactly one row matches.
    for (const wire::JsonValue& row : rows_of(path("calls.qrm"))) {
      if (text(cell(row, "orient_hash")) == "0x" + minted->hash &&
          text(cell(row, "warden_verdict")) == "plan:user") {
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, 1u);
  }
}

// Calls answer_handled directly with a handler's answer, bypassing the gate. Each billed answer
// takes the next ledger row, and the witness shows what changed and the bcid after ◇.
TEST_F(Frame, HandlerCardsAreBilledRenderedAndCarryStructuredContent) {
  PresentedLine alice = declared("alice");
  EffectivePlan plan{"user", kUserTools};
  CallContext context{state_, alice, "phone_text", R"({"to":"bob"})", platform::monotonic_us()};
  CardAnswer answer;
  answer.title = "TEXTO";
  answer.heading = "TEXTO · phone_text · by alice";
  answer.body = "sent to bob";
  answer.what_changed = "inbox row 3";
  answer.bcid = "0123456789ab";

  velmara::ToolResult plain = answer_handled(context, plan, answer);
  EXPECT_FALSE(plain.is_error);
  EXPECT_EQ(plain.text, card(answer.heading, "sent to bob",
                             "❧ témoin  alice · phone_text · calls.qrm 0 · inbox row 3 · ◇"
                             "0123456789ab"));
  // With no structured text from the handler, the frame builds structured content from tool,
  // chassis, role, body and change, in that order.
  EXPECT_EQ(plain.structured_content, wire::json_write(object({{"tool", "phone_text"},
                                                               {"chassis", chassis::chassis_name()},
                                                               {"role", "authority"},
                                                               {"body", "sent to bob"},
                                                               {"change", "inbox row 3"}})));

  // A handler's own structured text is passed through unchanged, and is_error marks the result as
  // an error; the answer is still billed in row 1.
  answer.structured = R"({"held":0})";
  answer.is_error = true;
  velmara::ToolResult own = answer_handled(context, plan, answer);
  EXPECT_TRUE(own.is_error);
  EXPECT_EQ(own.structured_content, R"({"held":0})");
  EXPECT_NE(own.text.find("calls.qrm 1 · inbox row 3"), std::string::npos);

  // already_billed suppresses the frame's ledger row, so the witness says "unbilled".
  answer.already_billed = true;
  velmara::ToolResult self_billed = answer_handled(context, plan, answer);
  EXPECT_NE(self_billed.text.find("calls.qrm unbilled · inbox row 3"), std::string::npos);

  // A refusal with its own structured text keeps that text. It is billed in row 2 with the hash of
  // its rendered message, "no such line: bob".
  HandlerError error = refused(velmara::RefusalClass::kNoSuchLine, "bob", R"({"error":"custom"})");
  velmara::ToolResult refused = answer_handled(context, plan, std::unexpected(error));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.structured_content, R"({"error":"custom"})");

  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 3u);  // the self-billed answer added none
  EXPECT_EQ(text(cell(rows[0], "warden_verdict")), "plan:user");
  EXPECT_EQ(text(cell(rows[0], "status")), "ok");
  EXPECT_EQ(cell(rows[0], "exit_code"), wire::JsonValue(0));
  EXPECT_EQ(text(cell(rows[0], "result_sha256")), hex_of("sent to bob"));
  EXPECT_EQ(text(cell(rows[0], "args")), R"({"to":"bob"})");
  EXPECT_EQ(text(cell(rows[2], "status")), "err");
  EXPECT_EQ(text(cell(rows[2], "result_sha256")), hex_of("no such line: bob"));
}

// Parses a tools/list result and checks that each entry equals the catalogue's entry for its name.
// Names are returned in listed order.
Names listed_names(const std::string& text) {
  Names out;
  auto tools = wire::json_parse(text);
  EXPECT_TRUE(tools && tools->as_array()) << text;
  if (!tools || !tools->as_array()) return out;
  for (const wire::JsonValue& entry : *tools->as_array()) {
    std::string name = *wire::json_member(entry, "name")->as_string();
    EXPECT_EQ(entry, catalogue_entry(*find_tool(name))) << name;
    out.push_back(name);
  }
  return out;
}

// Each plan lists a fixed tool set. Sockets add granted spells for the named agent only, compared
// without regard to case. The guest plan ignores them.
TEST_F(Frame, ToolsListFollowsThePlanAndTheSockets) {
  Names with_mint = kUserTools;
  with_mint.push_back("cap_mint");
  const Names fleet = {
      "cash",       "phone_dir",   "phone_whois",     "phone_text",        "phone_inbox",
      "phone_read", "phone_call",  "phone_subscribe", "phone_unsubscribe", "phone_ask",
      "pool_ask",   "desk_job",    "chassis_seats",   "chassis_run",       "fleet_show",
      "mcp_mount",  "mcp_unmount", "mcp_mounts",      "dnx_pull",          "table_pull",
      "rmm_read",   "rmm_history"};
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice"))),
            (Names{"phone_dir", "phone_whois"}));
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "user"))), kUserTools);
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "guest"))), Names{"pool_ask"});
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "fleet"))), fleet);

  socket("alice", "cap_mint", "on");
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "user"))), with_mint);
  EXPECT_EQ(listed_names(list_tools(state_, declared("ALICE", "user"))), with_mint);
  EXPECT_EQ(listed_names(list_tools(state_, declared("bob", "user"))), kUserTools);
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "guest"))), Names{"pool_ask"});
  // The public plan takes no socket grants into its list; the socketed gem is listed anyway.
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice"))),
            (Names{"phone_dir", "phone_whois", "cap_mint"}));
  // A granted spell joins the effective tool list, which lists it on any role; a call of it
  // off the authority is refused by the socket check.
  state_.role = velmara::Role::kSpoke;
  EXPECT_EQ(listed_names(list_tools(state_, declared("alice", "user"))), with_mint);
}

// The directory must be open for cap_mint. Both spells are socketed for alice.
TEST_F(Frame, SocketedCapMintAndCapRevokeReachTheirHandlers) {
  auto directory = tarnwick::open_directory(path("tarnwick.qrm"));
  ASSERT_TRUE(directory.has_value()) << directory.error();
  state_.directory = *directory;
  socket("alice", "cap_mint", "on");
  socket("alice", "cap_revoke", "on");
  PresentedLine alice = declared("alice", "user");
  velmara::ToolResult minted = call(alice, "cap_mint", object({{"plan", "guest"}}));
  ASSERT_FALSE(minted.is_error) << minted.text;
  EXPECT_NE(minted.text.find("\nFRAPPER · guest · guest/our · for unproven guest · by alice\n"),
            std::string::npos)
      << minted.text;
  auto structured = wire::json_parse(minted.structured_content.value_or(""));
  ASSERT_TRUE(structured.has_value());
  const wire::JsonValue* token = wire::json_member(*structured, "token");
  ASSERT_TRUE(token && token->as_string());
  // The token appears only in the structured content, never in the card text.
  EXPECT_EQ(token->as_string()->size(), 67u);
  EXPECT_EQ(minted.text.find(*token->as_string()), std::string::npos);

  // cap_revoke finds capabilities by the hex SHA-256 of the token, which is what caps.qrm stores.
  std::string hash = qrm::sha256_hex(std::string_view(*token->as_string()));
  velmara::ToolResult revoked = call(alice, "cap_revoke", object({{"hash", hash}}));
  ASSERT_FALSE(revoked.is_error) << revoked.text;
  EXPECT_NE(revoked.text.find("1 cap(s) revoked"), std::string::npos) << revoked.text;

  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(cell(rows[0], "warden_verdict")), "plan:user");
  EXPECT_EQ(text(cell(rows[0], "status")), "ok");
  EXPECT_EQ(text(cell(rows[0], "args")), R"({"plan":"guest"})");
  EXPECT_EQ(text(cell(rows[1], "verb")), "cap_revoke");
}

TEST_F(Frame, CapValidateIsAnsweredOnTheAuthorityOnly) {
  // The first capability of this fixture, so its token is vm_1.
  PresentedLine line = capability("client", 5, std::nullopt, true);
  auto row = validate_capability("vm_1");
  ASSERT_TRUE(row.has_value()) << row.error();
  auto request = [&](std::string_view cap) {
    auto message =
        wire::json_parse(R"({"jsonrpc":"2.0","id":3,"method":"cap_validate","params":{"cap":)" +
                         wire::quote_json_text(cap) + "}}");
    auto response = handle_request(state_, line, *message);
    return response ? write_response(*response) : std::string("<none>");
  };
  // The cap argument is trimmed before lookup. An unknown token answers JSON-RPC error -32601.
  EXPECT_EQ(request(" vm_1 "), R"({"jsonrpc":"2.0","id":3,"result":)" +
                                   wire::json_write(validation_result(*row)) + "}");
  EXPECT_EQ(request("vm_2"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no such capability"}})");
  // Off the authority the method itself is not served, whatever token is sent.
  state_.role = velmara::Role::kHub;
  EXPECT_EQ(
      request("vm_1"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: cap_validate"}})");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
