// The authority client against fake authority doors on 127.0.0.1: validating capabilities
// (request bytes, replies, the order of the views, the cache), forwarding the phone tools of a
// spoke, and the refusals that stand in for the authority.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "dnsx/resolve.h"
#include "fake_door.h"
#include "tarnwick-mcp/authority/answer.h"
#include "tarnwick-mcp/cards/cards.h"

namespace tarnwick_mcp::testing {
namespace {

// A fixed 64-digit hex value that the fake authority returns as the identity's hash; tests only
// compare it back unchanged.
constexpr std::string_view kHash =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::int64_t kSecond = 1'000'000;

// A 200 reply carrying a cap_validate result object.
std::string validated(std::string_view result) {
  // The reply uses id 1, the same id the client's cap_validate request carries in the first test.
  return http_reply(200, R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}");
}
std::string alice_result(std::string_view more = "") {
  // `more` is spliced in before the closing brace, so it must begin with a comma, as the ceilings
  // in later tests do.
  return R"({"ok":true,"line":"alice","plan":"client","chassis":"north","hash":")" +
         std::string(kHash) + "\"" + std::string(more) + "}";
}

// The door a spoke posts to, as the client writes it.
std::string posted(const std::string& address, std::string_view token, std::string_view body) {
  // Headers are written in a fixed order with the body's exact length. Tests compare whole
  // requests against this string, so any change in the client's headers or their order shows up
  // here.
  return "POST / HTTP/1.1\r\nHost: " + address + "\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nX-Velmara-Door: " + chassis::chassis_name() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

wire::JsonValue parse(std::string_view text) {
  // A malformed fixture fails the test, and a default JsonValue is returned so the test can run
  // on.
  auto parsed = wire::json_parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : wire::JsonValue();
}

class AuthorityTest : public ChassisTest {
 protected:
  std::int64_t now_us_ = 1000 * kSecond;
  // The clock lambda captures `this`, so the cache sees every change a test makes to now_us_, and
  // tests can age entries without sleeping.
  ValidationCache cache_{[this] { return now_us_; }};
};

TEST_F(AuthorityTest, ValidationPostsCapValidateWithTheTokenAndReadsTheIdentity) {
  // The result adds a minute ceiling, a null day ceiling and single_use, all of which the identity
  // must carry over.
  FakeDoor door(validated(alice_result(R"(,"per_minute":5,"per_day":null,"single_use":true)")));
  point_phonebook(root(), {door.address()});

  // The token holds a double quote: the expected request carries it raw in the Authorization
  // header and escaped in the JSON body.
  auto identity = validate_with_authority(cache_, "vm_\"tok");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(
      door.requests(),
      std::vector<std::string>{posted(
          door.address(), "vm_\"tok",
          R"({"jsonrpc":"2.0","id":1,"method":"cap_validate","params":{"cap":"vm_\"tok"}})")});
  EXPECT_EQ(identity->line, "alice");
  EXPECT_EQ(identity->plan, "client");
  EXPECT_EQ(identity->chassis, "north");
  EXPECT_EQ(identity->hash, kHash);
  EXPECT_EQ(identity->per_minute, 5u);
  EXPECT_EQ(identity->per_day, std::nullopt);
  EXPECT_TRUE(identity->single_use);

  // A line presented from the authority has no local line value. The name is only declared, and
  // via is a newline followed by authority: and the chassis.
  PresentedLine line = presented_line_of(*identity);
  EXPECT_FALSE(line.line.has_value());
  EXPECT_EQ(line.declared, "alice");
  EXPECT_EQ(line.via, "\nauthority:north");
  EXPECT_EQ(line.plan, "client");
  EXPECT_EQ(line.hash, kHash);
  EXPECT_EQ(line.per_minute, 5);
  EXPECT_EQ(line.per_day, std::nullopt);
  EXPECT_TRUE(line.single_use);
  EXPECT_EQ(display_form(line), "alice");
}

TEST_F(AuthorityTest, CeilingsAreTruncatedIntoTheUnsignedRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string members;
    std::optional<std::uint64_t> per_minute, per_day;
    bool single_use;
  };
  // Worked cases: -3 becomes 0, 2.9 truncates to 2, and 1e30 stands as the largest uint64. A
  // string given instead of a number or a bool reads as absent or false. -0.5 becomes 0.
  const Case cases[] = {
      {R"(,"per_minute":-3)", 0, std::nullopt, false},
      {R"(,"per_minute":2.9,"per_day":86400)", 2, 86400, false},
      {R"(,"per_minute":0,"per_day":1e30)", 0, kMax, false},
      {R"(,"per_minute":"5","per_day":null,"single_use":"true")", std::nullopt, std::nullopt,
       false},
      {R"(,"per_day":-0.5,"single_use":true)", std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    FakeDoor door(validated(alice_result(c.members)));
    point_phonebook(root(), {door.address()});
    // Every case validates token t, so each case gets a fresh cache that no earlier case has
    // filled.
    ValidationCache cache;
    auto identity = validate_with_authority(cache, "t");
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->per_minute, c.per_minute);
    EXPECT_EQ(identity->per_day, c.per_day);
    EXPECT_EQ(identity->single_use, c.single_use);
    // Removed so that the next case starts, like the first, with no phonebook table in the root.
    std::filesystem::remove(path("dns.qrm"));
  }
  // A ceiling beyond the signed range of a presented line stands as its largest value.
  ValidatedIdentity huge{kMax, kMax - 1, "alice", "client", "north", std::string(kHash), false};
  PresentedLine line = presented_line_of(huge);
  // Both kMax and kMax - 1 lie above the int64 maximum, so both clamp to it.
  EXPECT_EQ(line.per_minute, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(line.per_day, std::numeric_limits<std::int64_t>::max());
}

// Each reply of a first view, with a second view that answers 500 behind it: a refusal ends the
// dialling, anything else is recorded and the second view asked.
TEST_F(AuthorityTest, ARefusalEndsTheDiallingAndOtherFailuresAreJoined) {
  // The error that every case ending the dialling must give, with no view named.
  const std::string refused = "capability refused by authority";
  struct Case {
    std::string reply;
    std::string error;  // the first view's error, or the refusal
    bool ends;
  };
  // Refused: ok false, ok as a string, ok missing, or HTTP 401. Recorded and passed on: a blank
  // plan, a non-string line, a JSON-RPC error (written back as its error object), no result,
  // unparsable JSON, or HTTP 500.
  const Case cases[] = {
      {validated(R"({"ok":false,"line":"alice","plan":"client"})"), refused, true},
      {validated(R"({"ok":"true","line":"alice","plan":"client"})"), refused, true},
      {validated(R"({"line":"alice","plan":"client"})"), refused, true},
      {http_reply(401, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"x"}})"),
       refused, true},
      {validated(R"({"ok":true,"line":"alice","plan":""})"),
       "authority cap_validate returned incomplete identity", false},
      {validated(R"({"ok":true,"line":7,"plan":"client"})"),
       "authority cap_validate returned incomplete identity", false},
      {http_reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})"),
       R"({"code":-32601,"message":"no"})", false},
      {http_reply(200, R"({"jsonrpc":"2.0","id":1})"), "authority cap_validate returned no result",
       false},
      {http_reply(200, "{oops"), "authority cap_validate: " + wire::json_parse("{oops").error(),
       false},
      {http_reply(500, "{}"), "authority HTTP 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeDoor first(c.reply);
    FakeDoor second(http_reply(500, "{}"));
    point_phonebook(root(), {first.address(), second.address()});
    ValidationCache cache;
    auto identity = validate_with_authority(cache, "t");
    ASSERT_FALSE(identity.has_value());
    // A refusal stops at the first view, so the second door is never asked.
    if (c.ends) {
      EXPECT_EQ(identity.error(), c.error);
      EXPECT_EQ(second.requests().size(), 0u);
    } else {
      // Otherwise each view's error is prefixed with its loopback_view form, and the errors are
      // joined with '; ' in dialling order.
      EXPECT_EQ(identity.error(), loopback_view(first.address()) + ": " + c.error + "; " +
                                      loopback_view(second.address()) + ": authority HTTP 500");
      EXPECT_EQ(second.requests().size(), 1u);
    }
    EXPECT_EQ(first.requests().size(), 1u);
    std::filesystem::remove(path("dns.qrm"));
  }
}

TEST_F(AuthorityTest, ViewsAreTriedInOrderUntilOneAnswers) {
  FakeDoor failing(http_reply(500, "{}"));
  FakeDoor answering(validated(alice_result()));
  const std::string closed = closed_address();
  // Views are dialled in this order: a closed port, then a door answering 500, then one that
  // validates.
  point_phonebook(root(), {closed, failing.address(), answering.address()});

  auto identity = validate_with_authority(cache_, "t");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->line, "alice");
  // The failing door and the answering door are each asked once; a closed port has no request to
  // count.
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(answering.requests().size(), 1u);

  // With the answering view last and gone, every failure is named in order.
  std::filesystem::remove(path("dns.qrm"));
  point_phonebook(root(), {closed, failing.address()});
  // Another token is used, so the entry cached for t cannot answer and the views are dialled
  // again.
  auto failed = validate_with_authority(cache_, "another");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), loopback_view(closed) + ": Connection refused; " +
                                loopback_view(failing.address()) + ": authority HTTP 500");
}

TEST_F(AuthorityTest, AnUnresolvedPhonebookIsTheResolversText) {
  const std::string dns = path("dns.qrm");
  auto no_table = validate_with_authority(cache_, "t");
  ASSERT_FALSE(no_table.has_value());
  // The error is exactly the resolver's own text, not wrapped by the client.
  EXPECT_EQ(no_table.error(), dnsx::resolve_views(dns, "phonebook").error());
  EXPECT_TRUE(no_table.error().starts_with("open dns.qrm: ")) << no_table.error();

  // A table that holds only another name gives the resolver's no-live-name error instead.
  write_text_rows(dns, {"name", "value"}, {{"elsewhere", "127.0.0.1:1"}});
  auto no_name = validate_with_authority(cache_, "t");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error(), "dns.qrm has no live name 'phonebook'");
}

TEST_F(AuthorityTest, AValidationIsFreshForFiftyNineWholeSeconds) {
  FakeDoor door(validated(alice_result()));
  point_phonebook(root(), {door.address()});
  struct Case {
    std::int64_t later_us;
    std::size_t exchanges;
  };
  // Each count covers the first validation plus one repeat after later_us; a count of 1 means the
  // repeat came from the cache. Up to 60 s less 1 µs the repeat is cached; at 60 s and after, the
  // authority is asked again.
  const Case cases[] = {
      {0, 1}, {30 * kSecond, 1}, {60 * kSecond - 1, 1}, {60 * kSecond, 2}, {61 * kSecond, 2}};
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later_us);
    // A new cache per case, on the shared fake clock, so each case starts with no entry.
    ValidationCache cache([&] { return now_us_; });
    now_us_ = 1000 * kSecond;
    ASSERT_TRUE(validate_with_authority(cache, "t").has_value());
    now_us_ += c.later_us;
    auto again = validate_with_authority(cache, "t");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->line, "alice");
    EXPECT_EQ(door.requests().size() - before, c.exchanges);
    before = door.requests().size();
  }

  // A renewed entry is fresh from its renewal; another token has its own entry.
  ASSERT_TRUE(validate_with_authority(cache_, "t").has_value());
  now_us_ += 61 * kSecond;
  ASSERT_TRUE(validate_with_authority(cache_, "t").has_value());
  now_us_ += 30 * kSecond;
  ASSERT_TRUE(validate_with_authority(cache_, "t").has_value());
  ASSERT_TRUE(validate_with_authority(cache_, "u").has_value());
  EXPECT_EQ(door.requests().size() - before, 3u);
}

TEST_F(AuthorityTest, AFailedValidationIsNotKept) {
  std::atomic<int> asked = 0;
  // The door answers 500 to its first request and validates every later one.
  FakeDoor door([&](const std::string&) {
    return ++asked == 1 ? http_reply(500, "{}") : validated(alice_result());
  });
  point_phonebook(root(), {door.address()});
  // The failed call leaves no entry: the second call asks again and succeeds, and the third is
  // served from the cache, for two requests in all.
  EXPECT_FALSE(validate_with_authority(cache_, "t").has_value());
  EXPECT_TRUE(validate_with_authority(cache_, "t").has_value());
  EXPECT_TRUE(validate_with_authority(cache_, "t").has_value());
  EXPECT_EQ(door.requests().size(), 2u);
}

TEST_F(AuthorityTest, TheProcessCacheServesTheServer) {
  FakeDoor door(validated(alice_result()));
  point_phonebook(root(), {door.address()});
  const std::string token = "process-" + root();  // no other test's entry
  // The one-argument overload uses the process-wide cache, and the second call is answered from
  // it.
  ASSERT_TRUE(validate_with_authority(token).has_value());
  ASSERT_TRUE(validate_with_authority(token).has_value());
  // Entries of the process cache are looked up by the sha256 hex of the token.
  EXPECT_TRUE(process_validation_cache().fresh(qrm::sha256_hex(token)).has_value());
  EXPECT_EQ(door.requests().size(), 1u);
}

TEST(AuthorityServed, TheNinePhoneToolsAndNothingElse) {
  for (std::string_view tool :
       {"phone_dir", "phone_ask", "phone_text", "phone_read", "phone_call", "phone_whois",
        "phone_inbox", "phone_subscribe", "phone_unsubscribe"}) {
    EXPECT_TRUE(is_authority_served(tool)) << tool;
  }
  // Matching is exact, so none of these is served: a dotted prefix, a trailing dot, upper case, a
  // leading space, the empty name, other tools, and phone_enroll.
  for (std::string_view tool : {"phone_enroll", "phone.phone_text", "phone_text.", "PHONE_TEXT",
                                " phone_text", "", "fleet_show", "cap_mint"}) {
    EXPECT_FALSE(is_authority_served(tool)) << tool;
  }
}

class AnswerTest : public AuthorityTest {
 protected:
  // A rule of kCardWidth box-drawing characters; each one takes several bytes in UTF-8, so the
  // string is longer in bytes than kCardWidth.
  static std::string rule() {
    std::string rule;
    for (std::size_t i = 0; i < kCardWidth; ++i) rule += "─";
    return rule;
  }
  // A default server state switched to the spoke role, the only role that forwards phone tools.
  ServerState spoke() {
    ServerState state;
    state.role = velmara::Role::kSpoke;
    return state;
  }
  // The calls-ledger rows so far.
  std::vector<wire::JsonValue> ledger() { return rows_of(path("calls.qrm")); }

  // The whole response of a phonebook refusal to `id`, billed on ledger row `row`.
  std::string refusal_response(std::string_view id, std::string_view opening,
                               std::string_view error, std::string_view reason, std::uint64_t row) {
    const Livery livery;
    // The whole card rebuilt from its parts: the header, a REFUSÉ title with the chassis, the
    // rule, the opening, the phonebook reason, and a closing line citing calls.qrm row `row` with
    // nothing changed.
    const std::string card = card_header(livery) + "\nREFUSÉ · phonebook · " +
                             chassis::chassis_name() + "\n" + rule() + "\n" + std::string(opening) +
                             "\nphonebook: " + std::string(reason) +
                             "\n❧ témoin  nobody · phonebook · calls.qrm " + std::to_string(row) +
                             " · refused, nothing changed";
    // id is spliced in as raw JSON, so callers pass 7 or null. The card is the only content,
    // isError is true, and structuredContent carries the error and the reason.
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"result":{"content":[{"type":"text","text":)" + wire::quote_json_text(card) +
           R"(}],"isError":true,"structuredContent":{"error":)" + wire::quote_json_text(error) +
           R"(,"phonebook":)" + wire::quote_json_text(reason) + "}}}";
  }

  // Checks the ledger's last row is the phonebook refusal.
  void expect_refusal_row(std::string_view verdict, const std::optional<std::string>& peer) {
    auto rows = ledger();
    ASSERT_FALSE(rows.empty());
    const wire::JsonValue& row = rows.back();
    EXPECT_EQ(text(cell(row, "verb")), "phonebook");
    EXPECT_EQ(text(cell(row, "args")), R"({"to":"bob","body":"hi"})");
    EXPECT_EQ(text(cell(row, "warden_verdict")), verdict);
    EXPECT_EQ(text(cell(row, "status")), "err");
    EXPECT_TRUE(cell(row, "orient_hash").is_null());
    // A peer is recorded only when the caller supplies one, as offline_answer_for does.
    if (peer) {
      EXPECT_EQ(text(cell(row, "peer")), *peer);
    } else {
      EXPECT_TRUE(cell(row, "peer").is_null());
    }
  }

  // The tool name is padded with spaces. The message is still forwarded, and the posted body keeps
  // the name as written.
  const wire::JsonValue text_message_ =
      parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
            R"("params":{"name":" phone_text ","arguments":{"to":"bob","body":"hi"}}})");
  // The caller presented to each answer: no ceilings, an empty hash, and not single use.
  PresentedLine alice_ = presented_line_of(
      ValidatedIdentity{std::nullopt, std::nullopt, "alice", "client", "north", "", false});
};

TEST_F(AnswerTest, ASpokeForwardsPhoneToolsAndReturnsTheReplyByteForByte) {
  // An id other than 7 and uneven spacing show that the reply is passed back as received, not
  // rebuilt.
  const std::string reply = R"({"jsonrpc":"2.0", "id":"not 7","result":{ "made":"there" }})";
  ServerState state = spoke();
  std::atomic<bool> lock_was_free = false;
  FakeDoor door([&](const std::string&) {
    // The door lock is never held while the authority is awaited.
    lock_was_free = state.door_lock->try_lock();
    // A successful try_lock is undone at once, so the door's thread never keeps the lock.
    if (lock_was_free) state.door_lock->unlock();
    return http_reply(200, reply);
  });
  point_phonebook(root(), {door.address()});

  auto answer = answer_message(state, alice_, text_message_, "vm_tok");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, reply);
  // The original message is posted as json_write renders it, with the caller's own token.
  EXPECT_EQ(door.requests(), std::vector<std::string>{posted(door.address(), "vm_tok",
                                                             wire::json_write(text_message_))});
  EXPECT_TRUE(lock_was_free);
  EXPECT_TRUE(ledger().empty());  // the authority bills the call, not the spoke
}

TEST_F(AnswerTest, OnlyAPhoneToolOnASpokeIsForwarded) {
  FakeDoor door(http_reply(200, R"({"from":"the authority"})"));
  point_phonebook(root(), {door.address()});
  struct Case {
    velmara::Role role;
    std::string message;
    bool forwarded;
  };
  auto call = [](std::string_view name) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
           std::string(name) + R"("}})";
  };
  // A message is forwarded only on a spoke, for a tools/call naming a phone tool; a padded method
  // still counts. A dotted or other tool name, missing params, another method, and the hub and
  // authority roles are all answered here.
  const Case cases[] = {
      {velmara::Role::kSpoke, call("phone_whois"), true},
      {velmara::Role::kSpoke, R"({"id":7,"method":" tools/call ","params":{"name":"phone_dir"}})",
       true},
      {velmara::Role::kSpoke, call("phone.phone_text"), false},
      {velmara::Role::kSpoke, call("fleet_show"), false},
      {velmara::Role::kSpoke, R"({"id":7,"method":"tools/call"})", false},
      {velmara::Role::kSpoke, R"({"id":7,"method":"tools/list"})", false},
      {velmara::Role::kSpoke, R"({"id":7,"method":"phone_text"})", false},
      {velmara::Role::kHub, call("phone_text"), false},
      {velmara::Role::kAuthority, call("phone_text"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServerState state;
    state.role = c.role;
    const std::size_t before = door.requests().size();
    auto answer = answer_message(state, alice_, parse(c.message), "vm_tok");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(door.requests().size() - before, c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(*answer, R"({"from":"the authority"})");
    } else {
      // Answered here: a JSON-RPC response to id 7.
      EXPECT_TRUE(answer->starts_with(R"({"jsonrpc":"2.0","id":7,)")) << *answer;
    }
  }
}

TEST_F(AnswerTest, APhoneToolTheAuthorityCannotTakeGetsTheOfflineAnswer) {
  FakeDoor failing(http_reply(500, "{}"));
  const std::string closed = closed_address();
  struct Case {
    const char* name;
    std::vector<std::string> views;  // none: no dns.qrm
    std::optional<std::string_view> token;
    std::string reason;
    std::size_t asked;  // requests the failing door got
  };
  // Every view failed: the reason names only the first view, the closed port, though the failing
  // door was asked once. No token: nothing is asked, and the reason names the first view.
  // Unresolved: there is no dns.qrm, and the reason wraps the resolver's error.
  const Case cases[] = {
      {"every view failed", {closed, failing.address()}, "vm_tok", loopback_view(closed), 1},
      {"no token", {failing.address()}, std::nullopt, loopback_view(failing.address()), 0},
      {"unresolved",
       {},
       "vm_tok",
       "unresolved (" + dnsx::resolve_views(path("dns.qrm"), "phonebook").error() + ")",
       0},
  };
  ServerState state = spoke();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unresolved case writes no phonebook, and the previous case's table was removed at the
    // end of its loop.
    if (!c.views.empty()) point_phonebook(root(), c.views);
    // The new row's number is the row count before the call, so rows are numbered from 0.
    const std::size_t row = ledger().size();
    const std::size_t before = failing.requests().size();
    auto answer = answer_message(state, alice_, text_message_, c.token);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, refusal_response("7", "authority unreachable",
                                        "authority unreachable: " + c.reason, c.reason, row));
    EXPECT_EQ(failing.requests().size() - before, c.asked);
    // The verdict is refused: with the error, and answer_message records no peer.
    expect_refusal_row("refused:authority unreachable: " + c.reason, std::nullopt);
    std::filesystem::remove(path("dns.qrm"));
  }
}

TEST_F(AnswerTest, TheDoorsOfflineAnswerCopiesTheIdAndBillsThePeer) {
  const std::string closed = closed_address();
  point_phonebook(root(), {closed});
  ServerState state = spoke();
  const std::string reason = loopback_view(closed);

  // The door's own call passes the peer address, which the ledger row records.
  std::string answer = offline_answer_for(state, text_message_, "10.9.8.7");
  EXPECT_EQ(answer, refusal_response("7", "authority unreachable",
                                     "authority unreachable: " + reason, reason, 0));
  expect_refusal_row("refused:authority unreachable: " + reason, "10.9.8.7");

  wire::JsonValue no_id = text_message_;
  // Erasing the second member drops id, since text_message_ lists jsonrpc, id, method and params.
  // The response then has id null and cites row 1.
  no_id.as_object()->erase(no_id.as_object()->begin() + 1);
  EXPECT_EQ(offline_answer_for(state, no_id, std::nullopt),
            refusal_response("null", "authority unreachable", "authority unreachable: " + reason,
                             reason, 1));
  // A phone tool is answered on the door's behalf while no other answer runs.
  EXPECT_TRUE(state.door_lock->try_lock());
  state.door_lock->unlock();
}

TEST_F(AnswerTest, APhoneToolWhoseCapabilityTheAuthorityRefusesIsRefusedNotOffline) {
  FakeDoor refusing(
      http_reply(401, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"x"}})"));
  FakeDoor answering(http_reply(200, "{}"));
  // The refusing view comes first, so the answering view behind it must stay unasked.
  point_phonebook(root(), {refusing.address(), answering.address()});
  const std::string refused = "capability refused by authority";
  const std::string reason = loopback_view(refusing.address());

  auto answer = answer_message(spoke(), alice_, text_message_, "vm_revoked");
  ASSERT_TRUE(answer.has_value());
  // The opening and the error are the refusal text, yet the phonebook reason still names the view
  // that refused.
  EXPECT_EQ(*answer, refusal_response("7", refused, refused, reason, 0));
  EXPECT_EQ(answering.requests().size(), 0u);
  expect_refusal_row("refused:" + refused, std::nullopt);
}

TEST_F(AnswerTest, AForwardedNotificationIsAnsweredWithNothing) {
  FakeDoor accepting(http_reply(202, ""));
  FakeDoor behind(http_reply(200, "{}"));
  point_phonebook(root(), {accepting.address(), behind.address()});
  wire::JsonValue notification = text_message_;
  notification.as_object()->erase(notification.as_object()->begin() + 1);

  // A notification forwarded to a door that accepts it with 202 gets no response. The door behind
  // it is not tried, and nothing is billed.
  EXPECT_EQ(answer_message(spoke(), alice_, notification, "vm_tok"), std::nullopt);
  EXPECT_EQ(accepting.bodies(), std::vector<std::string>{wire::json_write(notification)});
  EXPECT_EQ(behind.requests().size(), 0u);
  EXPECT_TRUE(ledger().empty());

  // Offline, the refused call is billed all the same, and still answered with nothing.
  EXPECT_EQ(answer_message(spoke(), alice_, notification, std::nullopt), std::nullopt);
  EXPECT_EQ(ledger().size(), 1u);
}

// A spoke's stdio seat holding a capability, through the built server.
class SpokeSeatTest : public AuthorityTest {
 protected:
  // Starts the built server as a stdio spoke fed an initialize line and a phone_text call.
  // DORSK_ROOT is set to the test root and VELMARA_CAP to the seat's capability.
  Outcome run_seat() {
    return run_server({"serve", "--stdio", "--role", "spoke"},
                      std::string(kInitialize) + "\n" + kTextCall + "\n",
                      {{"DORSK_ROOT", root()}, {"VELMARA_CAP", "vm_seat"}});
  }
  static std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line; anything after the last newline is dropped.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    return lines;
  }
  static constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  static constexpr const char* kTextCall =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call",)"
      R"("params":{"name":"phone_text","arguments":{"to":"bob","body":"hi"}}})";
};

TEST_F(SpokeSeatTest, TheSeatIsTheValidatedLineAndItsPhoneToolsGoToTheAuthority) {
  const std::string forwarded = R"({"jsonrpc":"2.0","id":3,"result":{"from":"the authority"}})";
  // One door plays the authority for both the validation and the forwarded call, telling them
  // apart by the request body.
  FakeDoor door([&](const std::string& request) {
    if (request.find(R"("method":"cap_validate")") != std::string::npos) {
      return validated(alice_result());
    }
    if (request.find(R"("name":"phone_text")") != std::string::npos) {
      return http_reply(200, forwarded);
    }
    // Anything else a spoke may ask at start-up (its replica pull) is not served here.
    return http_reply(404, "{}");
  });
  point_phonebook(root(), {door.address()});

  Outcome seat = run_seat();
  EXPECT_EQ(seat.exit_code, 0) << seat.err;
  auto lines = lines_of(seat.out);
  // One output line per input line: the initialize answer, then the forwarded reply.
  ASSERT_EQ(lines.size(), 2u) << seat.out;
  // The initialize answer presents the validated name via its authority chassis, on the client
  // plan with 10 tools.
  EXPECT_NE(lines[0].find(R"(You are on the line as alice via \nauthority:north (client plan, )"
                          R"(10 tools).)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], forwarded);

  // Only the validation and the phone_text call are compared, in that order; both carry the seat's
  // capability as the bearer token.
  std::vector<std::string> posts;
  for (const std::string& request : door.requests()) {
    if (request.find("cap_validate") != std::string::npos ||
        request.find("phone_text") != std::string::npos) {
      posts.push_back(request);
    }
  }
  EXPECT_EQ(
      posts,
      (std::vector<std::string>{
          posted(door.address(), "vm_seat",
                 R"({"jsonrpc":"2.0","id":1,"method":"cap_validate","params":{"cap":"vm_seat"}})"),
          posted(door.address(), "vm_seat", kTextCall)}));
}

TEST_F(SpokeSeatTest, WithTheAuthorityDownTheSeatPresentsNoLineAndAnswersOffline) {
  const std::string closed = closed_address();
  point_phonebook(root(), {closed});
  const std::string reason = loopback_view(closed);

  Outcome seat = run_seat();
  EXPECT_EQ(seat.exit_code, 0) << seat.err;
  // The failed validation is reported on stderr with the view's connect error, and the server
  // still serves and exits 0.
  EXPECT_NE(seat.err.find("tarnwick-mcp: VELMARA_CAP not validated by the authority: " + reason +
                          ": Connection refused\n"),
            std::string::npos)
      << seat.err;
  auto lines = lines_of(seat.out);
  ASSERT_EQ(lines.size(), 2u) << seat.out;
  // Without a validated line, the seat presents no line, on the public plan with 2 tools.
  EXPECT_NE(lines[0].find("You are on the line as no line via authority-refused (public plan, 2 "
                          "tools)."),
            std::string::npos)
      << lines[0];

  wire::JsonValue answer = parse(lines[1]);
  // The call is still answered, to its own id 3, with the offline refusal.
  EXPECT_EQ(wire::json_write(*wire::json_member(answer, "id")), "3");
  const wire::JsonValue* result = wire::json_member(answer, "result");
  ASSERT_NE(result, nullptr) << lines[1];
  EXPECT_EQ(
      wire::json_write(*wire::json_member(*result, "structuredContent")),
      R"({"error":"authority unreachable: )" + reason + R"(","phonebook":")" + reason + R"("})");
  const std::string card =
      text(*wire::json_member((*wire::json_member(*result, "content")->as_array())[0], "text"));
  EXPECT_NE(card.find("\nREFUSÉ · phonebook · " + chassis::chassis_name() + "\n"),
            std::string::npos)
      << card;
  // The card cites calls.qrm row 0, the first row of the seat's ledger.
  EXPECT_NE(card.find("\nauthority unreachable\nphonebook: " + reason +
                      "\n❧ témoin  nobody · phonebook · calls.qrm 0 · refused, nothing changed"),
            std::string::npos)
      << card;
}

}  // namespace
}  // namespace tarnwick_mcp::testing
