/*
 * Tests capability minting and revocation: mint_capability writes a row holding only the token's
 * hash, validate_capability checks a token against those rows, and expiry_after computes
 * saturating lifetimes. cap_mint_tool and cap_revoke_tool are driven through call(), acting as the
 * authority for the presenter "ops". Before a mint, cap_mint normalises and resolves the plan,
 * line, scope and for_bcid, and it refuses with step-specific text. A revocation appends new rows
 * and never edits old ones. Several tests scan the whole root to show that a token never reaches
 * disk.
 */
#include "tarnwick-mcp/access/minting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "tarnwick-mcp/tools/caps/cap_tools.h"
#include "velmara-wire/bodies.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

// Times are in microseconds, as returned by wall_clock_us, so one hour is 3.6e9.
constexpr std::int64_t kHour = 3'600'000'000;
// The ceiling at which expiry_after saturates.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every file under root whose bytes contain needle.
std::vector<std::string> files_containing(const std::string& root, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) hits.push_back(entry.path().string());
  }
  return hits;
}

class MintingTest : public ChassisTest {
 protected:
  // Both lines are enrolled in the root before each test. The authority role and the directory are
  // required before cap_mint will act: under the spoke role it refuses. The declared presenter
  // becomes minted_by.
  void SetUp() override {
    ChassisTest::SetUp();
    alice_ = enroll(root(), "alice");
    bob_ = enroll(root(), "bob", "human");
    state_.role = velmara::Role::kAuthority;
    state_.directory = tarnwick::Directory{path("tarnwick.qrm")};
    presenter_.declared = "ops";
  }

  // Any tool name other than "cap_mint" is sent to cap_revoke_tool. The effective plan is always
  // "fleet" with an empty list.
  HandlerResult call(std::string_view tool, const std::string& arguments) {
    auto args = wire::json_parse(arguments);
    EXPECT_TRUE(args.has_value()) << arguments;
    EffectivePlan plan{"fleet", {}};
    ToolCall c{state_, presenter_, plan, tool, *args};
    return tool == "cap_mint" ? cap_mint_tool(c) : cap_revoke_tool(c);
  }
  // A success yields "answered: " plus the heading, so a test that expects a refusal fails with
  // readable text.
  std::string refusal(std::string_view tool, const std::string& arguments) {
    HandlerResult r = call(tool, arguments);
    return r ? "answered: " + r->heading : r.error().text();
  }
  // Mints for a line directly, returning the token.
  std::string mint(const std::string& line, std::uint64_t ttl_h = 24) {
    MintRequest request;
    request.line = line;
    request.plan = "user";
    request.scope = "our";
    request.ttl_h = ttl_h;
    request.label = "l-" + line;
    request.minted_by = "cli";
    auto minted = mint_capability(request);
    EXPECT_TRUE(minted.has_value());
    return minted ? minted->token : std::string();
  }

  tarnwick::Line alice_;
  tarnwick::Line bob_;
  ServerState state_;
  PresentedLine presenter_;
};

// plans.qrm defines "metered" so that the row's rate ceilings can be traced through to the
// validated capability.
TEST_F(MintingTest, MintingDrawsAFreshTokenAndStoresOnlyItsHash) {
  write_rows(path("plans.qrm"), plan_fields(),
             {{T("plan"), T("metered"), T("x"), T("t"), N(1), N(4), Null()}});
  MintRequest request;
  request.line = "alice";
  request.plan = "metered";
  request.scope = "my";
  request.ttl_h = 2;
  request.label = "first";
  request.for_bcid = tarnwick::bcid_hex(alice_.bcid);
  request.minted_by = "cli";
  request.single_use = true;
  const std::int64_t before = platform::wall_clock_us();
  auto minted = mint_capability(request);
  const std::int64_t after = platform::wall_clock_us();
  ASSERT_TRUE(minted.has_value()) << minted.error();

  ASSERT_EQ(minted->token.size(), kTokenLength);
  EXPECT_TRUE(minted->token.starts_with(kTokenPrefix));
  // Every character from the fourth onward is lowercase hex, and the stored hash is sha256_hex of
  // the whole token.
  EXPECT_EQ(minted->token.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(minted->hash, qrm::sha256_hex(minted->token));
  EXPECT_EQ(minted->row, 0u);
  // The expiry falls within [before, after] plus two hours, because the mint reads the clock
  // between those two reads.
  EXPECT_GE(minted->expires_at, before + 2 * kHour);
  EXPECT_LE(minted->expires_at, after + 2 * kHour);

  auto row = validate_capability(minted->token);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->plan, "metered");
  EXPECT_EQ(row->scope, "my");
  EXPECT_EQ(row->for_bcid, tarnwick::bcid_hex(alice_.bcid));
  EXPECT_EQ(row->per_minute, 4);  // the plan's ceilings travel with the capability
  EXPECT_FALSE(row->per_day.has_value());
  EXPECT_EQ(row->single_use, true);

  // A second mint for the same line draws a different token. The file scan then shows that the
  // first token was never written anywhere under the root.
  EXPECT_NE(mint("alice"), minted->token);
  EXPECT_TRUE(files_containing(root(), minted->token).empty());
}

// now is 1.7e15 µs. room is the largest whole number of hours that still fits below kMax, so
// room+1 and every larger count, including 2^32-1 and the uint64 maximum, give kMax instead of
// wrapping. A negative now is treated as 0, so -5 plus one hour gives exactly kHour.
TEST_F(MintingTest, LifetimesSaturateInsteadOfWrapping) {
  const std::int64_t now = 1'700'000'000'000'000;
  EXPECT_EQ(expiry_after(now, 0), now);
  EXPECT_EQ(expiry_after(now, 48), now + 48 * kHour);
  const std::uint64_t room = static_cast<std::uint64_t>(kMax - now) / kHour;
  EXPECT_EQ(expiry_after(now, room), now + static_cast<std::int64_t>(room) * kHour);
  EXPECT_EQ(expiry_after(now, room + 1), kMax);
  EXPECT_EQ(expiry_after(now, 4'294'967'295ull), kMax);
  EXPECT_EQ(expiry_after(now, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(expiry_after(-5, 1), kHour);  // a clock before 1970 reads 0
}

// Each case fails at a different step. The plan name is case-sensitive ("Fleet"). A line or
// for_bcid made only of whitespace counts as missing. Fleet requires for_bcid. The scope must be
// space, our or my. The line must exist in the directory. for_bcid must resolve to an enrolled
// line.
TEST_F(MintingTest, CapMintRefusesEachStepWithItsText) {
  const std::string bcid = tarnwick::bcid_hex(bob_.bcid);
  struct Case {
    std::string arguments;
    std::string text;
  };
  const Case cases[] = {
      {R"({"plan":"Fleet","line":"alice"})",
       "not on this plan: unknown plan 'Fleet'; expected guest|tarnwick|cell|fleet|client|user|"
       "cash"},
      {R"({"line":"  "})", "not on this plan: cap_mint needs line"},
      {R"({"line":"alice","plan":"fleet"})",
       "not on this plan: identity unproven: cap_mint needs for_bcid"},
      {R"({"line":"alice","for_bcid":")" + bcid + R"(","scope":"ours"})",
       "not on this plan: unknown scope 'ours'; expected space|our|my"},
      {R"({"line":"nobody","for_bcid":")" + bcid + R"("})", "no such line: nobody"},
      {R"({"line":"alice","for_bcid":"ffffffff"})",
       "identity unproven: for_bcid ffffffff resolves to no enrolled line"},
      {R"({"line":"alice","for_bcid":" "})",
       "not on this plan: identity unproven: cap_mint needs for_bcid"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("cap_mint", c.arguments), c.text) << c.arguments;

  // text() joins the refusal class and the detail. The detail itself carries no "not on this plan:
  // " prefix.
  HandlerResult refused = call("cap_mint", R"({"line":"  "})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().refusal_class, velmara::RefusalClass::kNotOnThisPlan);
  EXPECT_EQ(refused.error().detail, "cap_mint needs line");
  // The frame builds the refusal object for it.
  EXPECT_EQ(refused.error().structured, std::nullopt);

  // Under the spoke role, a request that would otherwise be valid is refused, and none of the
  // refusals above wrote a row.
  state_.role = velmara::Role::kSpoke;
  EXPECT_EQ(refusal("cap_mint", R"({"line":"alice","for_bcid":")" + bcid + R"("})"),
            "not this role: cap_mint is served by the authority");
  EXPECT_TRUE(read_capabilities().empty());
}

// The token minted here is the only row before caps.qrm is held.
TEST_F(MintingTest, StoreErrorsBecomeRefusalsAndWriteNothing) {
  const std::string token = mint("bob");
  {
    auto holder = qrm::open_writer(path("caps.qrm"));  // another writer holds caps.qrm
    ASSERT_TRUE(holder.has_value());
    // Both tools turn the store's error into a not-on-this-plan refusal that carries the path.
    // mint_capability returns the bare error.
    const std::string held = "not on this plan: " + path("caps.qrm") + ": QRM_E_IO";
    EXPECT_EQ(refusal("cap_mint", R"({"plan":"guest"})"), held);
    EXPECT_EQ(refusal("cap_revoke", R"({"line":"bob"})"), held);
    MintRequest request;
    request.line = "bob";
    auto minted = mint_capability(request);
    ASSERT_FALSE(minted.has_value());
    EXPECT_EQ(minted.error(), path("caps.qrm") + ": QRM_E_IO");
  }
  // After release, only the first mint exists and it still validates, so none of the held attempts
  // wrote anything.
  EXPECT_EQ(read_capabilities().size(), 1u);
  EXPECT_TRUE(validate_capability(token).has_value());
}

TEST_F(MintingTest, CapMintAnswersACardAndShowsTheTokenOnlyInStructuredContent) {
  const std::string bcid = tarnwick::bcid_hex(bob_.bcid);
  // A livery entry replaces the card title "FRAPPER" with "FRAPPE".
  state_.livery.card_titles["frapper"] = "FRAPPE";
  // The line " ALICE " is trimmed and matched without regard to case. An eight-digit prefix of
  // bob's bcid resolves to his full bcid, which is stored.
  HandlerResult answer =
      call("cap_mint",
           R"({"line":" ALICE ","for_bcid":")" + bcid.substr(0, 8) +
               R"(","plan":"fleet","scope":"my","ttl_h":48,"label":"ops-key","single_use":true})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  std::vector<CapabilityRow> rows = read_capabilities();
  ASSERT_EQ(rows.size(), 1u);
  const CapabilityRow& row = rows[0];
  EXPECT_EQ(row.line, "alice");  // the directory's spelling
  EXPECT_EQ(row.for_bcid, bcid);
  EXPECT_EQ(row.minted_by, "ops");
  EXPECT_EQ(row.scope, "my");
  EXPECT_EQ(row.single_use, true);
  // The allowed error is 5e6 µs, about five seconds, between the requested 48 hours and expires_at
  // - at.
  EXPECT_NEAR(static_cast<double>(row.expires_at - row.at), 48.0 * kHour, 5e6);

  const std::string short_hash = row.token_sha256.substr(0, 16);
  EXPECT_EQ(answer->title, "FRAPPE");
  EXPECT_EQ(answer->heading, "FRAPPE · alice · fleet/my · for bob · by ops");
  EXPECT_EQ(answer->body, "cap minted · " + short_hash + " · caps.qrm row 0\nexpires " +
                              std::to_string(row.expires_at) +
                              " · label ops-key · single_use true · the token is in "
                              "structuredContent once and nowhere else");
  EXPECT_EQ(answer->what_changed, "caps.qrm row 0");
  // The card's bcid slot carries the first 16 hex digits of the token hash, not a line's bcid.
  EXPECT_EQ(answer->bcid, short_hash);
  ASSERT_TRUE(answer->structured.has_value());
  auto structured = wire::json_parse(*answer->structured);
  ASSERT_TRUE(structured.has_value());
  const std::string token = *wire::json_member(*structured, "token")->as_string();
  EXPECT_EQ(*answer->structured,
            velmara::write_mint_reply(token, row.token_sha256, 0, row.expires_at));
  EXPECT_EQ(qrm::sha256_hex(token), row.token_sha256);

  // The token appears only in structuredContent: no text field of the card contains it, and no
  // file under the root does.
  for (const std::string* text :
       {&answer->title, &answer->heading, &answer->body, &answer->what_changed}) {
    EXPECT_EQ(text->find(token), std::string::npos);
  }
  EXPECT_TRUE(files_containing(root(), token).empty());
}

TEST_F(MintingTest, CapMintLifetimesAndTheGuestDefaults) {
  struct Case {
    std::string ttl;
    std::int64_t hours;
  };
  const Case cases[] = {{"0.5", 24},  {"0", 24},  {"-3", 24},   {"\"48\"", 24},
                        {"null", 24}, {"48", 48}, {"47.9", 47}, {"1e30", -1}};
  for (const Case& c : cases) {
    HandlerResult answer = call("cap_mint", R"({"plan":"guest","ttl_h":)" + c.ttl + "}");
    ASSERT_TRUE(answer.has_value()) << c.ttl << ": " << answer.error().text();
    const CapabilityRow row = read_capabilities().back();
    if (c.hours < 0) {
      EXPECT_EQ(row.expires_at, kMax) << c.ttl;
    } else {
      EXPECT_NEAR(static_cast<double>(row.expires_at - row.at), double(c.hours) * kHour, 5e6)
          << c.ttl;
    }
  }
  HandlerResult guest = call("cap_mint", R"({"plan":"guest"})");
  ASSERT_TRUE(guest.has_value());
  EXPECT_EQ(guest->heading, "FRAPPER · guest · guest/our · for unproven guest · by ops");
  const CapabilityRow row = read_capabilities().back();
  EXPECT_EQ(row.line, "guest");
  EXPECT_EQ(row.for_bcid, "");
  EXPECT_TRUE(row.label.starts_with("mint:guest:")) << row.label;
  EXPECT_EQ(row.single_use, false);

  // A guest capability may name any line, unresolved.
  HandlerResult named = call("cap_mint", R"({"plan":"guest","line":"visitor","label":"v"})");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(read_capabilities().back().line, "visitor");
}

// These mints fill rows 0 to 3 (a1, a2, a3, b1). a3 has a zero-hour lifetime, so it has already
// expired when it is revoked.
TEST_F(MintingTest, CapRevokeByHashThenByLine) {
  const std::string a1 = mint("alice");
  const std::string a2 = mint("alice");
  const std::string a3 = mint("alice", 0);  // expired by the time it is revoked
  const std::string b1 = mint("bob");
  const std::string hash2 = qrm::sha256_hex(a2);

  // The hash is trimmed and lower-cased. The revocation is appended as row 4, so revoked_rows
  // lists the new row, not a2's original row 1.
  HandlerResult by_hash = call("cap_revoke", R"({"hash":" )" + wire::ascii_upper(hash2) + R"( "})");
  ASSERT_TRUE(by_hash.has_value()) << by_hash.error().text();
  EXPECT_EQ(by_hash->title, "RÉVOQUER");
  EXPECT_EQ(by_hash->heading, "RÉVOQUER · cap " + hash2.substr(0, 16) + " · by ops");
  EXPECT_EQ(by_hash->body,
            "1 cap(s) revoked · caps.qrm rows [4] · every spoke refuses within 60 s");
  EXPECT_EQ(by_hash->what_changed, "1 revoked");
  EXPECT_FALSE(by_hash->bcid.has_value());
  EXPECT_EQ(by_hash->structured,
            "{\"request\":" + wire::quote_json_text("{\"hash\":\"" + hash2 + "\"}") +
                ",\"revoked_rows\":[4]}");
  EXPECT_EQ(validate_capability(a2).error(), "capability 'l-alice' is revoked");
  // The revocation row's minted_by is the presenter joined to the chassis name.
  EXPECT_EQ(read_capabilities().back().minted_by, "ops:" + chassis::chassis_name());

  // Revoking the same hash again matches nothing live, adds no row, and still succeeds with an
  // empty list, leaving five rows.
  HandlerResult again = call("cap_revoke", R"({"hash":")" + hash2 + R"("})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "nothing live to revoke");
  EXPECT_EQ(again->what_changed, "0 revoked");
  EXPECT_EQ(again->structured,
            "{\"request\":" + wire::quote_json_text("{\"hash\":\"" + hash2 + "\"}") +
                ",\"revoked_rows\":[]}");
  EXPECT_EQ(read_capabilities().size(), 5u);

  // The line is trimmed but not lower-cased in the heading or in the echoed request. It matches a1
  // and a3, which are revoked in new rows 5 and 6; a3 reports revoked rather than expired.
  HandlerResult by_line = call("cap_revoke", R"({"line":" ALICE "})");
  ASSERT_TRUE(by_line.has_value());
  EXPECT_EQ(by_line->heading, "RÉVOQUER · line ALICE · by ops");
  EXPECT_EQ(by_line->body,
            "2 cap(s) revoked · caps.qrm rows [5, 6] · every spoke refuses within 60 s");
  EXPECT_EQ(by_line->what_changed, "2 revoked");
  EXPECT_EQ(by_line->structured, "{\"request\":" + wire::quote_json_text("{\"line\":\"ALICE\"}") +
                                     ",\"revoked_rows\":[5,6]}");
  EXPECT_EQ(validate_capability(a1).error(), "capability 'l-alice' is revoked");
  EXPECT_EQ(validate_capability(a3).error(), "capability 'l-alice' is revoked");
  EXPECT_TRUE(validate_capability(b1).has_value());

  // A hash wins over a line; neither is refused.
  HandlerResult both = call("cap_revoke", R"({"hash":"ABC","line":"bob"})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->heading, "RÉVOQUER · cap abc · by ops");
  EXPECT_TRUE(validate_capability(b1).has_value());
  EXPECT_EQ(refusal("cap_revoke", R"({"hash":" ","line":""})"),
            "not on this plan: cap_revoke needs hash or line");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
