/*
 * Checks three parts of the velmara wire layer: the result envelope built by write_envelope, the
 * fixed text for each refusal class, and parsing of plan, role and scope words. The envelope
 * checks compare exact JSON, then parse the output back with wire::json_parse to confirm the card
 * text survives escaping. The refusal table is indexed by enum value, so its order must follow
 * RefusalClass.
 */
#include "velmara-wire/envelope.h"

#include <gtest/gtest.h>

#include "velmara-wire/enums.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"

namespace velmara {
namespace {

// The card goes into one text item as a quoted JSON string. The optional third argument is spliced
// in verbatim as structuredContent after isError, and is left out when absent.
TEST(Envelope, QuotesTheCardAndSplicesStructuredContent) {
  EXPECT_EQ(write_envelope("a\"b", false),
            R"({"content":[{"type":"text","text":"a\"b"}],"isError":false})");
  EXPECT_EQ(
      write_envelope("x", true, std::string_view(R"({"held":0})")),
      R"({"content":[{"type":"text","text":"x"}],"isError":true,"structuredContent":{"held":0}})");
  // A card of several lines travels as one string; the envelope's own escaping applies.
  std::string env = write_envelope(std::string("l1\nl2\f\x1b·"), false);
  EXPECT_NE(env.find(R"("l1\nl2\u000c\u001b·")"), std::string::npos) << env;
  // Parsing the envelope back proves the escaping round-trips to the original bytes.
  auto parsed = wire::json_parse(env);
  ASSERT_TRUE(parsed.has_value());
  const wire::JsonValue* content = wire::json_member(*parsed, "content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(*wire::json_member((*content->as_array())[0], "text")->as_string(),
            std::string("l1\nl2\f\x1b·"));
}

TEST(Refusal, EveryClassHasItsFixedText) {
  struct Case {
    RefusalClass c;
    const char* detail;
    const char* text;
  };
  // Detail handling differs by class: most append ": " and the detail even when it is empty (as in
  // "not on this plan: "), while some ignore it (kNoVoiceOnThisPlan drops "ignored").
  const Case cases[] = {
      {RefusalClass::kNotOnThisPlan, "", "not on this plan: "},
      {RefusalClass::kNotThisChassis, "x", "not this chassis: x"},
      {RefusalClass::kNoVoiceOnThisPlan, "ignored", "no voice on this plan"},
      {RefusalClass::kAuthorityUnreachable, "x", "authority unreachable: x"},
      {RefusalClass::kCapabilityRefused, "", "capability refused by authority"},
      {RefusalClass::kCapSpent, "", "cap-spent"},
      {RefusalClass::kNotThisPlane, "", "not this plane"},
      {RefusalClass::kRateCeilingExceeded, "per_minute=2", "rate ceiling exceeded: per_minute=2"},
      {RefusalClass::kLobbyClosed, "", "lobby closed"},
      {RefusalClass::kOutsideGuestPool, "", "outside the guest pool"},
      {RefusalClass::kPoolAdmissionRefused, "x", "pool-admission-refused: x"},
      {RefusalClass::kCustodyRefused, "x", "custody-refused: x"},
      {RefusalClass::kNoSuchLine, "", "no such line: "},
      {RefusalClass::kGemNotSocketed, "x", "gem not socketed: x"},
      {RefusalClass::kLoopDetected, "x", "loop detected: x"},
      {RefusalClass::kTooManyHops, "x", "too many hops: x"},
      {RefusalClass::kNotThisRole, "x", "not this role: x"},
      {RefusalClass::kIdentityUnproven, "x", "identity unproven: x"},
      {RefusalClass::kNameRefused, "x", "name refused: x"},
      {RefusalClass::kAlreadyEnrolled, "x", "already enrolled: x"},
      {RefusalClass::kTableNotPullable, "x", "table not pullable: x"},
      {RefusalClass::kLayerRefused, "x", "layer refused: x"},
  };
  // With this check, adding a class without a case here fails to compile, as long as
  // kRefusalClassCount counts the enum.
  static_assert(std::size(cases) == kRefusalClassCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each entry's enum value must equal its position, so a reordered or inserted class fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].c), i);
    EXPECT_EQ(refusal_text(cases[i].c, cases[i].detail), cases[i].text);
  }
}

// Matching is exact and case-sensitive: "Fleet" fails even though "fleet" is listed, and so does a
// leading space. The error names the rejected word and lists every accepted one.
TEST(Enumerations, ParseExactWordsOnly) {
  EXPECT_EQ(parse_plan("cash"), Plan::kCash);
  EXPECT_EQ(parse_role("hub"), Role::kHub);
  EXPECT_EQ(parse_scope("our"), Scope::kOur);
  EXPECT_EQ(parse_plan("Fleet").error(),
            "unknown plan 'Fleet'; expected guest|tarnwick|cell|fleet|client|user|cash");
  EXPECT_EQ(parse_role("boss").error(), "unknown role 'boss'; expected authority|spoke|hub");
  EXPECT_EQ(parse_scope(" my").error(), "unknown scope ' my'; expected space|our|my");
  // Round-trips plan values 0 through 6, the seven plans named in the error message above.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(parse_plan(plan_name(static_cast<Plan>(i))), static_cast<Plan>(i));
  }
}

}  // namespace
}  // namespace velmara
