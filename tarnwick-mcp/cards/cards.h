// Cards: the card layout and the witness line.
//
// Every tool answer is a card: a branded header, a heading, a rule, the body, and the
// witness, which names who acted, what was done, the calls-ledger row that bills it and what
// changed. Rendering cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/cards/livery.h"

namespace tarnwick_mcp {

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

inline constexpr std::string_view kSeparator = " · ";
inline constexpr std::size_t kCardWidth = 58;

}  // namespace tarnwick_mcp
