// Runs the pool's word set, the whole-word rule, the admission scan and the scoring of a row on
// arbitrary bytes. The input is the text, then, after each NUL byte, one name: the first a
// chassis name, the second a line name, and so on. Every check below can fail; a failure
// aborts with what broke.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tools/pool/pool.h"

namespace {

using tarnwick_mcp::PoolWords;

constexpr std::array<std::string_view, 5> kFindings = {"credential-shape", "ipv4", "mac",
                                                       "chassis-name", "line-name"};
constexpr std::size_t kWordsSearched = 32;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pool_scan_fuzz: %s\n", what);
  std::abort();
}

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string joined(const PoolWords& words) {
  std::string out;
  for (const std::string& w : words) out += w + " ";
  return out;
}

void check_words(std::string_view text, const PoolWords& words) {
  if (!std::ranges::is_sorted(words) || std::ranges::adjacent_find(words) != words.end()) {
    fail("words not sorted or repeated");
  }
  // Finding a word in the text reads the whole text, so only an even spread of at most
  // kWordsSearched words is searched for: all of them would make a long input cost its length
  // squared, and the fuzzer would crawl.
  const std::size_t stride = words.size() / kWordsSearched + 1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 3) fail("a word shorter than 3 bytes");
    if (!std::ranges::all_of(word, is_word_byte)) fail("a word outside [a-z0-9]");
    // A word is its own word set: not a stop word, nothing cut from it.
    if (tarnwick_mcp::pool_words(word) != PoolWords{word}) fail("a word is not its own word set");
    if (i % stride == 0 && !tarnwick_mcp::occurs_as_word(text, word)) {
      fail("a word does not occur as a whole word");
    }
  }
  if (tarnwick_mcp::pool_words(joined(words)) != words) fail("the word set is not stable");
}

void check_scan(std::string_view text, const std::vector<std::string>& chassis,
                const std::vector<std::string>& lines, const PoolWords& words) {
  const auto finding = tarnwick_mcp::admission_finding(text, chassis, lines);
  if (finding != tarnwick_mcp::admission_finding(text, chassis, lines)) fail("scan not repeatable");
  if (finding && std::ranges::find(kFindings, *finding) == kFindings.end()) {
    fail("a finding without a name");
  }
  if (finding || words.empty()) return;
  // A text that passes is stopped by a name it holds as a word, chassis names first.
  const std::vector<std::string> named = {words.front()};
  if (tarnwick_mcp::admission_finding(text, named, {}) != "chassis-name") {
    fail("a chassis name in the text was not found");
  }
  if (tarnwick_mcp::admission_finding(text, {}, named) != "line-name") {
    fail("a line name in the text was not found");
  }
}

void check_score(std::string_view text, const PoolWords& words) {
  const auto scored = tarnwick_mcp::score_fact(words, {"id", std::string(text), ""});
  if (words.empty()) {
    if (scored) fail("an empty question qualified a row");
    return;
  }
  if (!scored) fail("a text does not answer its own words");
  if (scored->overlap != words.size() || scored->row_words != words.size()) {
    fail("a text's own words are not all shared");
  }
  const auto best = tarnwick_mcp::best_facts({*scored, *scored});
  if (best.size() != 2 || best[0] != scored->fact) fail("equal rows not all kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string_view text = parts.front();
  std::vector<std::string> chassis;
  std::vector<std::string> lines;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    (i % 2 == 1 ? chassis : lines).emplace_back(parts[i]);
  }

  const PoolWords words = tarnwick_mcp::pool_words(text);
  check_words(text, words);
  check_scan(text, chassis, lines, words);
  check_score(text, words);
  return 0;
}
