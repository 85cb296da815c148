/*
 * Checks the text cards that show tool answers: the header's fixed width and its fallback when the
 * motto is too long, the line layout with and without a body, and title lookup falling back to a
 * default.
 */
#include "tarnwick-mcp/cards/cards.h"

#include <gtest/gtest.h>

#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Splits at every line feed and keeps the piece after the last one. Text ending in a line feed
// gives a final empty string, and text without any gives one element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(Cards, HeaderIsFiftyEightColumnsUntilTheMottoIsTooLong) {
  Livery livery;
  for (std::size_t m : {0u, 1u, 21u, 40u}) {
    livery.motto = std::string(m, 'm');
    // count_scalars counts Unicode scalar values, not bytes, so the multibyte glyphs in the header
    // count as one column each.
    EXPECT_EQ(wire::count_scalars(card_header(livery)), 58u) << m;
  }
  livery.motto = std::string(60, 'm');
  // A 60-character motto no longer fits, so the header becomes the brand, two spaces and the
  // motto, with no padding.
  EXPECT_EQ(card_header(livery), "⚜ VELMARA MOBILE  " + livery.motto);
  livery.brand = "straße";
  livery.motto = "x";
  // The brand is uppercased with full case mapping, so ß becomes SS.
  EXPECT_EQ(card_header(livery).substr(0, std::string("⚜ STRASSE ").size()), "⚜ STRASSE ");
}

TEST(Cards, LayoutAndWitness) {
  Livery livery;
  CardParts parts{
      "TEXTO",     "TEXTO · phone_text · by alice", "", "alice", "phone_text", true, 42, "sent",
      std::nullopt};
  auto lines = lines_of(render_card(livery, parts));
  ASSERT_EQ(lines.size(), 4u);  // header, heading, rule, witness
  EXPECT_EQ(lines[1], "TEXTO · phone_text · by alice");
  EXPECT_EQ(wire::count_scalars(lines[2]), 58u);
  EXPECT_EQ(lines[3], "❧ témoin  alice · phone_text · calls.qrm 42 · sent");

  parts.body = "one\ntwo \xff";
  parts.billed = false;
  parts.bcid = "0123456789ab";
  lines = lines_of(render_card(livery, parts));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "one");
  // The invalid byte 0xFF in the body shows as U+FFFD. The body lines stand between the rule and
  // the witness. An unbilled call and a set bcid change the witness's tail.
  EXPECT_EQ(lines[4], "two \uFFFD");
  EXPECT_EQ(lines[5], "❧ témoin  alice · phone_text · calls.qrm unbilled · sent · ◇0123456789ab");
}

TEST(Cards, TitlesComeFromTheLiveryElseTheDefault) {
  Livery livery;
  EXPECT_EQ(card_title(livery, "refuse", "REFUSÉ"), "REFUSÉ");
  livery.card_titles["refuse"] = "NON";
  EXPECT_EQ(card_title(livery, "refuse", "REFUSÉ"), "NON");
}

}  // namespace
}  // namespace tarnwick_mcp
