/*
 * Implements the shared screening predicates: credential words, a "private key" mention,
 * key-shaped tokens and whole-word name matches. Word matching lower-cases the text once, then
 * checks every occurrence of the trimmed, lowered name. It accepts an occurrence whose neighbours
 * are not ASCII letters or digits. any_occurs_as_word reuses one lowered copy for all the names.
 */
#include "tarnwick-mcp/screen/text_screen.h"

#include <algorithm>
#include <array>

namespace tarnwick_mcp {
namespace {

// These are compared against pieces from for_each_ascii_word, which are already lower-cased, so
// the entries must stay lower-case.
constexpr std::array<std::string_view, 4> kCredentialWords = {"pw", "token", "secret", "password"};
constexpr std::size_t kShortestKey = 8;

// Every occurrence is tried: a name buried in a longer word first may stand alone later.
bool occurs_in_lowered(std::string_view lowered_text, std::string_view name) {
  const std::string wanted = wire::ascii_lower(wire::trim(name));
  if (wanted.empty()) return false;
  for (std::size_t at = lowered_text.find(wanted); at != std::string_view::npos;
       at = lowered_text.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    // For example, "edge" in "hedge, edge": the hit at 1 has 'h' before it and is rejected, while
    // the hit at 7 has a space before it and the end after it.
    const bool open_before = at == 0 || !is_ascii_alnum(lowered_text[at - 1]);
    const bool open_after = end == lowered_text.size() || !is_ascii_alnum(lowered_text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace

bool has_credential_word(std::string_view text) {
  bool found = false;
  for_each_ascii_word(text, [&](const std::string& word) {
    // Every word is visited even after a match; found only ever moves from false to true.
    found = found || std::ranges::find(kCredentialWords, word) != kCredentialWords.end();
  });
  return found;
}

bool mentions_private_key(std::string_view text) {
  return wire::to_lower(text).find("private key") != std::string::npos;
}

bool is_key_shaped(std::string_view token) {
  // For example, "Ab3+xyzw" has 8 bytes and all four classes, so it passes; "Ab3+xyz" has only 7
  // bytes and fails before any scan.
  if (token.size() < kShortestKey) return false;
  bool lower = false, upper = false, digit = false, sign = false;
  for (char c : token) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    sign = sign || c == '+' || c == '/' || c == '=';
  }
  return lower && upper && digit && sign;
}

bool occurs_as_word(std::string_view text, std::string_view name) {
  return occurs_in_lowered(wire::ascii_lower(text), name);
}

bool any_occurs_as_word(std::string_view text, std::span<const std::string> names) {
  const std::string lowered = wire::ascii_lower(text);
  return std::ranges::any_of(
      names, [&](const std::string& name) { return occurs_in_lowered(lowered, name); });
}

}  // namespace tarnwick_mcp
