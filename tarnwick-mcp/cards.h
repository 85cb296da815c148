// Cards: the livery that decorates them, the card layout and the witness line.
//
// Every tool answer is a card: a branded header, a heading, a rule, the body, and the
// witness, which names who acted, what was done, the calls-ledger row that bills it and what
// changed. Rendering cannot fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/plans.h"
#include "tarnwick-mcp/presented_line.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kDefaultMotto = "a line for every seat";

struct Livery {
  std::string brand = "Velmara Mobile";
  std::string motto = std::string(kDefaultMotto);
  std::string glyph = "⚜";
  std::string witness_glyph = "❧";
  std::string bcid_glyph = "◇";
  std::string text_glyph = "✉";
  std::string call_glyph = "☎";
  std::string rule_glyph = "═";
  std::string witness_word = "témoin";
  std::map<std::string, std::string, std::less<>> card_titles;  // card key -> title
};

// What a handler gives the renderer.
struct CardParts {
  std::string title;
  std::string heading;
  std::string body;  // may be empty: then the card has no body line
  std::string who;
  std::string what;
  bool billed = false;
  std::uint64_t row = 0;
  std::string what_changed;
  std::optional<std::string> bcid;
};

// The livery's title for key, else default_title.
std::string card_title(const Livery& livery, std::string_view key, std::string_view default_title);
// Header, heading, rule, body (when not empty), witness; joined by line feeds, no final one.
std::string render_card(const Livery& livery, const CardParts& parts);
std::string card_header(const Livery& livery);
std::string witness_line(const Livery& livery, std::string_view who, std::string_view what,
                         bool billed, std::uint64_t row, std::string_view what_changed,
                         std::optional<std::string_view> bcid = std::nullopt);

// The livery of livery.qrm in chassis_root, later rows overriding earlier ones. A missing or
// unreadable table, or one lacking any of kind, name, fr, glyph, leaves the defaults.
Livery load_livery(const std::string& chassis_root);

// The identity card `whoami` prints: seven labelled lines, each ending with a line feed.
std::string render_whoami(const Livery& livery, const PresentedLine& line,
                          const EffectivePlan& plan);
// The card `card TOOL` prints (without its final line feed); declared_line is the seat's
// declared line, or empty for none.
std::string render_preview(const Livery& livery, std::string_view tool,
                           std::string_view declared_line);

inline constexpr std::string_view kSeparator = " · ";
inline constexpr std::size_t kCardWidth = 58;

}  // namespace tarnwick_mcp
