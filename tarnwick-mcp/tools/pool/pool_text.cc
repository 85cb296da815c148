// The pool's rules over text: its word set, the admission scan and the ranking of rows. Pure;
// nothing here touches a table.
#include <algorithm>
#include <array>
#include <numeric>
#include <string>

#include "tarnwick-mcp/screen/text_screen.h"
#include "tarnwick-mcp/tools/pool/pool.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::size_t kShortestWord = 3;
constexpr std::array<std::string_view, 18> kStopWords = {
    "the",   "and",   "for", "that", "this", "with", "from", "what", "when",
    "where", "which", "who", "how",  "are",  "was",  "were", "has",  "have"};
// Taken off both ends of a token before it is judged, so "(192.0.2.7)," is an address.
constexpr std::string_view kTokenTrim = "\"'(),;[]{}";
constexpr std::size_t kLongestDottedQuad = 15;

constexpr std::string_view kCredentialShape = "credential-shape";
constexpr std::string_view kIpv4 = "ipv4";
constexpr std::string_view kMac = "mac";
constexpr std::string_view kChassisName = "chassis-name";
constexpr std::string_view kLineName = "line-name";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_token(std::string_view token) {
  const std::size_t first = token.find_first_not_of(kTokenTrim);
  // A token made only of trim characters becomes empty, which the address and MAC checks reject.
  if (first == std::string_view::npos) return {};
  return token.substr(first, token.find_last_not_of(kTokenTrim) - first + 1);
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
  // Seventeen bytes: six pairs and five separators, so every index with i % 3 == 2 (2, 5, 8, 11,
  // 14) must be the separator, as in aa:bb:cc:dd:ee:ff.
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
  if (is_key_shaped(token)) return kCredentialShape;
  if (is_dotted_quad(token)) return kIpv4;
  if (is_hex_pairs(token, ':') || is_hex_pairs(token, '-')) return kMac;
  return std::nullopt;
}

}  // namespace

PoolWords pool_words(std::string_view text) {
  PoolWords words;
  for_each_ascii_word(text, [&](std::string piece) {
    if (piece.size() < kShortestWord) return;
    if (std::ranges::find(kStopWords, piece) != kStopWords.end()) return;
    words.push_back(std::move(piece));
  });
  // Sorted before unique because unique only drops adjacent repeats; the sorted, repeat-free
  // result is also what score_fact's merge walk relies on.
  std::ranges::sort(words);
  const auto repeated = std::ranges::unique(words);
  words.erase(repeated.begin(), repeated.end());
  return words;
}

std::optional<std::string_view> admission_finding(std::string_view text,
                                                  std::span<const std::string> chassis_names,
                                                  std::span<const std::string> line_names) {
  // Lower-cased as Unicode does it first, so a sign that folds to an ASCII letter (the Kelvin
  // sign to k) cannot hide a word.
  if (has_credential_word(wire::to_lower(text)) || mentions_private_key(text)) {
    return kCredentialShape;
  }

  std::optional<std::string_view> finding;
  for_each_token(text, [&](std::string_view token) {
    // for_each_token visits every token; the guard keeps the first finding, so a later token never
    // replaces it.
    if (!finding) finding = token_finding(trim_token(token));
  });
  if (finding) return finding;

  // Names are searched only once no token finding was made, chassis names before line names.
  if (any_occurs_as_word(text, chassis_names)) return kChassisName;
  if (any_occurs_as_word(text, line_names)) return kLineName;
  return std::nullopt;
}

std::optional<ScoredFact> score_fact(const PoolWords& question, PoolFact fact) {
  const PoolWords row = pool_words(fact.topic + " " + fact.text);
  std::size_t shared = 0;
  // A merge walk over two sorted, repeat-free lists counts the shared words in one pass: the
  // smaller word advances, equal words count once.
  for (auto q = question.begin(), r = row.begin(); q != question.end() && r != row.end();) {
    if (*q < *r) {
      ++q;
    } else if (*r < *q) {
      ++r;
    } else {
      ++shared, ++q, ++r;
    }
  }
  // Example: five question words need 4 × shared ≥ 5, so two shared words; one gives 4 < 5 and the
  // row is dropped. The empty test keeps 0 ≥ 0 from qualifying every row.
  if (question.empty() || 4 * shared < question.size()) return std::nullopt;
  return ScoredFact{std::move(fact), shared, row.size()};
}

std::vector<PoolFact> best_facts(std::vector<ScoredFact> qualifying) {
  // Sorted by position, so rows equal in every key keep their table order.
  std::vector<std::size_t> order(qualifying.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Keys in order: higher overlap, fewer row words, smaller fact_id bytes.
  std::ranges::sort(order, [&](std::size_t i, std::size_t j) {
    const ScoredFact& a = qualifying[i];
    const ScoredFact& b = qualifying[j];
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    if (a.row_words != b.row_words) return a.row_words < b.row_words;
    if (a.fact.fact_id != b.fact.fact_id) return a.fact.fact_id < b.fact.fact_id;
    return i < j;
  });
  std::vector<PoolFact> best;
  // Only rows sharing the first row's overlap are kept; the loop stops at the first lower one
  // since the order is descending, and an empty input never reaches order.front().
  for (const std::size_t i : order) {
    if (qualifying[i].overlap != qualifying[order.front()].overlap) break;
    best.push_back(std::move(qualifying[i].fact));
  }
  return best;
}

}  // namespace tarnwick_mcp
