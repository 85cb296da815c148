// The rules shared by the screens that keep credentials and names out of what the server lets
// go: the custody screen of the phone tools and the guest pool's admission scan. Each screen
// decides the order of its checks and what a finding is called; the rules themselves live here
// once. Pure functions over bytes (invalid UTF-8 is never an error), callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/text.h"

namespace tarnwick_mcp {

inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls visit(piece) for every maximal run of ASCII letters and digits in the text, with its
// letters lower-cased: the text cut at every byte that is not one (so every non-ASCII character
// cuts), empty pieces dropped.
template <class Visit>
void for_each_ascii_word(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_ascii_alnum(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    if (end > at) visit(wire::ascii_lower(text.substr(at, end - at)));
    at = end;
  }
}

// Calls visit(token) for every run of the text between Unicode white space, in order; an
// invalid byte sequence is not white space and stays in its token. No token is empty.
template <class Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    const std::optional<char32_t> c = wire::decode_utf8(text, at);
    if (c && wire::is_unicode_space(*c)) {
      if (start != std::string_view::npos) visit(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) visit(text.substr(start));
}

// One of the words "pw", "token", "secret", "password" among the text's ASCII words
// (for_each_ascii_word).
[[nodiscard]] bool has_credential_word(std::string_view text);
// The text, lower-cased as Unicode does it, holds "private key" (one space between).
[[nodiscard]] bool mentions_private_key(std::string_view text);
// A key- or token-shaped token: 8 bytes or more holding an ASCII lower-case letter, an ASCII
// upper-case letter, an ASCII digit and one of + / =.
[[nodiscard]] bool is_key_shaped(std::string_view token);

// Whether name occurs in text as a whole word: name trimmed of surrounding Unicode white space
// (an empty name never occurs), both compared with ASCII letters lower-cased, and some
// occurrence has neither an ASCII letter nor digit just before it nor just after it. So "edge"
// occurs in "Edge is up" and "(edge)", not in "hedge" or "edges".
[[nodiscard]] bool occurs_as_word(std::string_view text, std::string_view name);
// Whether any of the names occurs in text as a whole word.
[[nodiscard]] bool any_occurs_as_word(std::string_view text, std::span<const std::string> names);

}  // namespace tarnwick_mcp
