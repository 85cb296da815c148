// The livery: the brand, glyphs and card titles that decorate every card, read from livery.qrm
// in the chassis root.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// The livery of livery.qrm in chassis_root, later rows overriding earlier ones. A missing or
// unreadable table, or one lacking any of kind, name, fr, glyph, leaves the defaults.
Livery load_livery(const std::string& chassis_root);

}  // namespace tarnwick_mcp
