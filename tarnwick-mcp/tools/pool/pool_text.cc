// The pool's rules over text: its word set, the whole-word rule, the admission scan and the
// ranking of rows. Pure; nothing here touches a table.
#include <algorithm>
#include <array>
#include <string>

#include "tarnwick-mcp/tools/pool/pool.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::size_t kShortestWord = 3;
constexpr std::array<std::string_view, 18> kStopWords = {
    "the",   "and",   "for", "that", "this", "with", "from", "what", "when",
    "where", "which", "who", "how",  "are",  "was",  "were", "has",  "have"};
constexpr std::array<std::string_view, 4> kCredentialWords = {"pw", "token", "secret", "password"};
// Taken off both ends of a token before it is judged, so "(192.0.2.7)," is an address.
constexpr std::string_view kTokenTrim = "\"'(),;[]{}";
constexpr std::string_view kKeyMarkers = "+/=";
constexpr std::size_t kShortestCredential = 8;
constexpr std::size_t kLongestDottedQuad = 15;

constexpr std::string_view kCredentialShape = "credential-shape";
constexpr std::string_view kIpv4 = "ipv4";
constexpr std::string_view kMac = "mac";
constexpr std::string_view kChassisName = "chassis-name";
constexpr std::string_view kLineName = "line-name";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Calls visit(piece) for every maximal run of ASCII letters and digits, lower-cased.
template <class Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_ascii_alnum(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    if (end > at) visit(wire::ascii_lower(text.substr(at, end - at)));
    at = end;
  }
}

// Calls visit(token) for every run of characters that are not Unicode white space; an invalid
// byte sequence is not white space and stays in its token.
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

std::string_view trim_token(std::string_view token) {
  const std::size_t first = token.find_first_not_of(kTokenTrim);
  if (first == std::string_view::npos) return {};
  return token.substr(first, token.find_last_not_of(kTokenTrim) - first + 1);
}

bool is_credential_shaped(std::string_view token) {
  if (token.size() < kShortestCredential) return false;
  const auto any = [&](auto predicate) { return std::ranges::any_of(token, predicate); };
  return any([](char c) { return c >= 'a' && c <= 'z'; }) &&
         any([](char c) { return c >= 'A' && c <= 'Z'; }) && any(is_digit) &&
         token.find_first_of(kKeyMarkers) != std::string_view::npos;
}

bool is_dotted_quad(std::string_view token) {
  if (token.size() > kLongestDottedQuad) return false;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    unsigned value = 0;
    const std::size_t start = at;
    for (; at < token.size() && is_digit(token[at]); ++at) {
      value = value * 10 + static_cast<unsigned>(token[at] - '0');
      if (value > 255) return false;
    }
    if (at == start) return false;
    ++parts;
    if (at == token.size()) return parts == 4;
    if (token[at] != '.' || parts == 4) return false;
    ++at;
  }
}

// Six parts of two hexadecimal digits each, separated by `separator`.
bool is_hex_pairs(std::string_view token, char separator) {
  constexpr std::size_t kLength = 6 * 2 + 5;
  if (token.size() != kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const bool ok = i % 3 == 2 ? token[i] == separator : is_hex(token[i]);
    if (!ok) return false;
  }
  return true;
}

// The finding of one trimmed token, if any.
std::optional<std::string_view> token_finding(std::string_view token) {
  if (is_credential_shaped(token)) return kCredentialShape;
  if (is_dotted_quad(token)) return kIpv4;
  if (is_hex_pairs(token, ':') || is_hex_pairs(token, '-')) return kMac;
  return std::nullopt;
}

// occurs_as_word with the text's ASCII letters already lower-cased.
bool occurs_in_lowered(std::string_view lowered_text, std::string_view name) {
  const std::string wanted = wire::ascii_lower(wire::trim(name));
  if (wanted.empty()) return false;
  for (std::size_t at = lowered_text.find(wanted); at != std::string_view::npos;
       at = lowered_text.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    const bool bounded_before = at == 0 || !is_ascii_alnum(lowered_text[at - 1]);
    const bool bounded_after = end == lowered_text.size() || !is_ascii_alnum(lowered_text[end]);
    if (bounded_before && bounded_after) return true;
  }
  return false;
}

bool any_occurs(std::string_view lowered_text, std::span<const std::string> names) {
  return std::ranges::any_of(
      names, [&](const std::string& name) { return occurs_in_lowered(lowered_text, name); });
}

}  // namespace

PoolWords pool_words(std::string_view text) {
  PoolWords words;
  for_each_piece(text, [&](std::string piece) {
    if (piece.size() < kShortestWord) return;
    if (std::ranges::find(kStopWords, piece) != kStopWords.end()) return;
    words.push_back(std::move(piece));
  });
  std::ranges::sort(words);
  const auto repeated = std::ranges::unique(words);
  words.erase(repeated.begin(), repeated.end());
  return words;
}

bool occurs_as_word(std::string_view text, std::string_view name) {
  return occurs_in_lowered(wire::ascii_lower(text), name);
}

std::optional<std::string_view> admission_finding(std::string_view text,
                                                  std::span<const std::string> chassis_names,
                                                  std::span<const std::string> line_names) {
  const std::string lowered = wire::to_lower(text);
  bool credential_word = false;
  for_each_piece(lowered, [&](const std::string& piece) {
    if (std::ranges::find(kCredentialWords, piece) != kCredentialWords.end()) {
      credential_word = true;
    }
  });
  if (credential_word || lowered.find("private key") != std::string::npos) {
    return kCredentialShape;
  }

  std::optional<std::string_view> finding;
  for_each_token(text, [&](std::string_view token) {
    if (!finding) finding = token_finding(trim_token(token));
  });
  if (finding) return finding;

  const std::string ascii_lowered = wire::ascii_lower(text);
  if (any_occurs(ascii_lowered, chassis_names)) return kChassisName;
  if (any_occurs(ascii_lowered, line_names)) return kLineName;
  return std::nullopt;
}

std::optional<ScoredFact> score_fact(const PoolWords& question, PoolFact fact) {
  const PoolWords row = pool_words(fact.topic + " " + fact.text);
  std::size_t shared = 0;
  for (auto q = question.begin(), r = row.begin(); q != question.end() && r != row.end();) {
    if (*q < *r) {
      ++q;
    } else if (*r < *q) {
      ++r;
    } else {
      ++shared, ++q, ++r;
    }
  }
  if (question.empty() || 4 * shared < question.size()) return std::nullopt;
  return ScoredFact{std::move(fact), shared, row.size()};
}

std::vector<PoolFact> best_facts(std::vector<ScoredFact> qualifying) {
  std::ranges::stable_sort(qualifying, [](const ScoredFact& a, const ScoredFact& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    if (a.row_words != b.row_words) return a.row_words < b.row_words;
    return a.fact.fact_id < b.fact.fact_id;
  });
  std::vector<PoolFact> best;
  if (qualifying.empty()) return best;
  const std::size_t largest = qualifying.front().overlap;
  for (ScoredFact& scored : qualifying) {
    if (scored.overlap != largest) break;
    best.push_back(std::move(scored.fact));
  }
  return best;
}

}  // namespace tarnwick_mcp
