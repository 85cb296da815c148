// The cash line's grammar from arbitrary bytes. The first byte chooses the tool the arguments
// are built for (and a cut's length); the rest is the line. Words must hold every byte of the
// line but its white space, the arguments must be an object that survives JSON writing and
// parsing, a range must lie within its object, and cuts must end on a character.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tools/cash/cash.h"
#include "wire/json.h"
#include "wire/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cash_line_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view kTools[] = {"chassis_run", "phone_read",  "phone_text",
                                       "phone_whois", "mcp_unmount", "search"};

// The line without its white space scalars (bytes that are no UTF-8 are kept).
std::string without_white_space(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> scalar = wire::decode_utf8(line, pos);
    if (!scalar || !wire::is_unicode_space(*scalar)) out.append(line.substr(at, pos - at));
  }
  return out;
}

bool holds_white_space(std::string_view word) {
  return without_white_space(word).size() != word.size();
}

void check_words(std::string_view line, const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (word.empty()) fail("an empty word");
    if (holds_white_space(word)) fail("a word holds white space");
    joined += word;
  }
  if (joined != without_white_space(line)) fail("the words lost or gained bytes");
}

void check_arguments(std::string_view tool, std::span<const std::string> words, bool valid) {
  const wire::JsonValue arguments = tarnwick_mcp::arguments_from_words(tool, words);
  const wire::JsonObject* members = arguments.as_object();
  if (members == nullptr) fail("the arguments are no object");

  // The members are the names met, each once, in the order first met: the keys, then the
  // positional member(s).
  std::vector<std::string> names;
  auto meet = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  bool positional = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with("--")) {
      std::string key = words[i].substr(2);
      std::replace(key.begin(), key.end(), '-', '_');
      meet(std::move(key));
      ++i;  // its value
    } else {
      positional = true;
    }
  }
  if (positional && tool == "chassis_run") {
    meet("cmd");
    meet("args");
  } else if (positional) {
    meet(tool == "phone_read"    ? "id"
         : tool == "phone_whois" ? "query"
         : tool == "mcp_unmount" ? "name"
                                 : "args");
  }
  if (members->size() != names.size()) fail("members are not the names met, each once");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((*members)[i].first != names[i]) fail("members are not in the order first met");
  }

  const std::string written = wire::json_write(arguments);
  auto parsed = wire::json_parse(written);
  if (!parsed) fail("the arguments do not parse back");
  const std::string rewritten = wire::json_write(*parsed);
  // From a line of UTF-8 (as every line the server parses is) the arguments come back whole;
  // bytes that are no UTF-8 are dropped by the parser, after which writing is a fixed point.
  if (valid && (!(*parsed == arguments) || rewritten != written)) {
    fail("arguments of a UTF-8 line changed through JSON");
  }
  auto again = wire::json_parse(rewritten);
  if (!again || wire::json_write(*again) != rewritten) fail("written arguments are no fixed point");
}

void check_range(std::string_view word, std::uint64_t length) {
  auto range = tarnwick_mcp::parse_byte_range(word, length);
  if (range) {
    if (range->start > range->end || range->end > length) fail("range outside its object");
    return;
  }
  const std::string& error = range.error();
  if (word.find(':') == std::string_view::npos) {
    if (error != "range needs a:b") fail("a range without colon refused otherwise");
  } else if (error != "range start must be a byte offset" &&
             error != "range end must be a byte offset" && error != "range end precedes start") {
    fail("an unknown range refusal");
  }
}

void check_cut(std::string_view text, std::size_t max, bool valid) {
  const std::string_view cut = tarnwick_mcp::cut_on_character(text, max);
  if (cut.size() > max || text.substr(0, cut.size()) != cut) fail("a cut is no short prefix");
  if (text.size() <= max) {
    if (cut.size() != text.size()) fail("a short text was cut");
    return;
  }
  if (valid && (!wire::is_valid_utf8(cut) || cut.size() + 3 < max)) fail("a cut split a char");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view tool = kTools[data[0] % std::size(kTools)];
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool valid = wire::is_valid_utf8(line);

  const std::vector<std::string> words = tarnwick_mcp::cash_words(line);
  check_words(line, words);
  if (!words.empty()) check_arguments(tool, std::span(words).subspan(1), valid);
  for (const std::string& word : words) check_range(word, line.size());

  check_cut(line, data[0], valid);
  const std::string head = tarnwick_mcp::record_head(line);
  if (line.size() <= tarnwick_mcp::kRecordHeadBytes ? head != line : !head.ends_with("…")) {
    fail("a head is not its answer or its cut");
  }
  return 0;
}
