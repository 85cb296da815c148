/*
 * Builds the text of a card from a Livery and the parts a handler supplies. render_card stacks
 * card_header, the heading, a fixed rule, the optional body and witness_line, with a line feed
 * between each. No state is kept between calls, and no step reports failure.
 */
#include "tarnwick-mcp/cards/cards.h"

#include "wire/text.h"

namespace tarnwick_mcp {

std::string card_title(const Livery& livery, std::string_view key, std::string_view default_title) {
  // card_titles is keyed with std::less<>, so the string_view key is looked up without building a
  // std::string.
  auto it = livery.card_titles.find(key);
  return it != livery.card_titles.end() ? it->second : std::string(default_title);
}

std::string card_header(const Livery& livery) {
  std::string head = livery.glyph + " " + wire::to_upper(livery.brand);
  // The two added scalars are the spaces on either side of the rule. With a one-scalar glyph, a
  // 14-scalar brand and the 21-scalar default motto, width is 39, and 19 rule glyphs bring the
  // header to 58. Once width reaches 58, no rule glyph is added and the header runs past the card
  // width.
  std::size_t width = wire::count_scalars(head) + wire::count_scalars(livery.motto) + 2;
  std::string out = head + " ";
  for (std::size_t i = width; i < kCardWidth; ++i) out += livery.rule_glyph;
  out += " ";
  out += livery.motto;
  return out;
}

std::string witness_line(const Livery& livery, std::string_view who, std::string_view what,
                         bool billed, std::uint64_t row, std::string_view what_changed,
                         std::optional<std::string_view> bcid) {
  std::string out = livery.witness_glyph;
  out += ' ';
  out += livery.witness_word;
  out += "  ";
  out += who;
  out += kSeparator;
  out += what;
  out += " · calls.qrm ";
  // A billed call prints its row number, even 0. An unbilled call prints the word unbilled, and
  // row is ignored.
  out += billed ? std::to_string(row) : std::string("unbilled");
  out += kSeparator;
  out += what_changed;
  // The bcid glyph is joined to the bcid with no space between them.
  if (bcid) {
    out += kSeparator;
    out += livery.bcid_glyph;
    out += *bcid;
  }
  return out;
}

std::string render_card(const Livery& livery, const CardParts& parts) {
  std::string out = card_header(livery);
  out += '\n';
  out += parts.heading;
  out += '\n';
  // The rule under the heading is always 58 copies of this glyph, whatever livery.rule_glyph
  // holds.
  for (std::size_t i = 0; i < kCardWidth; ++i) out += "─";
  out += '\n';
  if (!parts.body.empty()) {
    out += wire::utf8_with_replacement(parts.body);
    out += '\n';
  }
  std::optional<std::string_view> bcid;
  if (parts.bcid) bcid = *parts.bcid;
  out += witness_line(livery, parts.who, parts.what, parts.billed, parts.row, parts.what_changed,
                      bcid);
  return out;
}

}  // namespace tarnwick_mcp
