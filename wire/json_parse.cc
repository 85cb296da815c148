// The JSON parser: one forward pass, no recursion. Open containers are kept as frames; their
// finished elements and members wait on two scratch stacks and move into a vector of exact
// size when the container closes, so each array and object allocates once. A big container
// that fills most of its stack takes the stack's storage instead, so that it is not held twice.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wire/json.h"
#include "wire/json_number.h"
#include "wire/json_scan.h"
#include "wire/utf8_decode.h"

namespace wire {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four bytes of a \u escape; the first may be a '+' (read as a leading sign of the other
// three digits). Returns -1 when they are not hexadecimal.
int read_hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == 0 && p[0] == '+') continue;
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    // Enough for a typical JSON-RPC message without regrowing the scratch stacks.
    frames_.reserve(8);
    elements_.reserve(16);
    members_.reserve(16);
  }

  std::expected<JsonValue, std::string> run() {
    if (!parse()) return std::unexpected(std::move(error_));
    return std::move(root_);
  }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // first index of this container's entries on its scratch stack
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Compact text has no white space at all, so the first test usually settles it.
  void skip_space() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // Puts a finished value where it belongs: as the next element of the innermost open array
  // (built in place, which spares a move and a destruction), as the value of the innermost
  // open object's last member, whose key is parsed, or as the root.
  template <typename T>
  void place(T&& value) {
    if (frames_.empty()) {
      root_ = JsonValue(std::forward<T>(value));
    } else if (frames_.back().object) {
      members_.back().second = JsonValue(std::forward<T>(value));
    } else {
      make_room(elements_);
      elements_.emplace_back(std::forward<T>(value));
    }
  }

  // Room for one more entry. Doubling alone would briefly hold a stack three times over while
  // it moves; the rest of the text holds at most one more entry per two bytes, so growth stops
  // there and the stack of a big container ends close to its size.
  template <typename Entry>
  void make_room(std::vector<Entry>& stack) const {
    if (stack.size() < stack.capacity()) return;
    const std::size_t most = stack.size() + 1 + static_cast<std::size_t>(end_ - p_) / 2;
    stack.reserve(std::max<std::size_t>(16, std::min(2 * stack.size(), most)));
  }

  bool parse();
  bool parse_key();
  bool parse_string(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool parse_literal();
  bool parse_number();
  void open_container(bool object);
  void close_container();
  template <typename Entry>
  static std::vector<Entry> take_entries(std::vector<Entry>& stack, std::size_t start);
  static constexpr std::size_t kTakeStorageFrom = 256;  // entries

  const char* const begin_;
  const char* p_;
  const char* const end_;
  JsonValue root_;
  std::vector<Frame> frames_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
  std::string error_;
};

bool Parser::parse() {
  for (;;) {
    skip_space();
    const char c = p_ < end_ ? *p_ : '\0';
    if (c == '"') {
      ++p_;
      std::string text;
      if (!parse_string(text)) return false;
      place(std::move(text));
    } else if (c == '[' || c == '{') {
      if (frames_.size() >= kJsonMaxDepth) return fail(std::string(kJsonDepthMessage));
      ++p_;
      skip_space();
      if (c == '[' && at(']')) {
        ++p_;
        place(JsonArray());
      } else if (c == '{' && at('}')) {
        ++p_;
        place(JsonObject());
      } else {
        open_container(c == '{');
        if (c == '{' && !parse_key()) return false;
        continue;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!parse_literal()) return false;
    } else {
      if (!parse_number()) return false;
    }

    // A value is complete: continue the innermost open container or close it.
    for (;;) {
      if (frames_.empty()) return true;
      skip_space();
      if (!frames_.back().object) {
        if (at(',')) {
          ++p_;
          break;
        }
        if (!at(']')) return fail("expected , or ] in array");
      } else {
        if (at(',')) {
          ++p_;
          if (!parse_key()) return false;
          break;
        }
        if (!at('}')) return fail("expected , or } in object");
      }
      ++p_;
      close_container();
    }
  }
}

// Parses a member's key, straight into a new member of the innermost open object, and the
// colon after it.
bool Parser::parse_key() {
  skip_space();
  if (!at('"')) return fail("expected key string");
  ++p_;
  make_room(members_);
  if (!parse_string(members_.emplace_back().first)) return false;
  skip_space();
  if (!at(':')) return fail("expected :");
  ++p_;
  return true;
}

void Parser::open_container(bool object) {
  frames_.push_back({object, object ? members_.size() : elements_.size()});
}

// Moves the innermost container's entries into a vector of their own and gives it to the
// enclosing container (or the root).
void Parser::close_container() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  JsonValue value = frame.object ? JsonValue(take_entries(members_, frame.start))
                                 : JsonValue(take_entries(elements_, frame.start));
  if (frames_.empty()) {
    root_ = std::move(value);
  } else if (frames_.back().object) {
    members_.back().second = std::move(value);
  } else {
    make_room(elements_);
    elements_.push_back(std::move(value));
  }
}

// The entries of stack from start on, removed from it. A few entries are copied out into an
// exact vector; many entries filling at least half the stack's storage take that storage, and
// the stack keeps only the (smaller) part before them, in a new vector. A small container
// never takes it: the stack would only have to grow again for the next one.
template <typename Entry>
std::vector<Entry> Parser::take_entries(std::vector<Entry>& stack, std::size_t start) {
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(start);
  const std::size_t count = stack.size() - start;
  if (count < kTakeStorageFrom || count < start || 2 * count < stack.capacity()) {
    std::vector<Entry> taken(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    stack.erase(first, stack.end());
    return taken;
  }
  std::vector<Entry> rest(std::make_move_iterator(stack.begin()), std::make_move_iterator(first));
  std::vector<Entry> taken = std::move(stack);
  taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(start));
  stack = std::move(rest);
  return taken;
}

// p_ is just past the opening quote. Runs of bytes that need no work are appended whole.
bool Parser::parse_string(std::string& out) {
  const char* run = p_;
  for (;;) {
    p_ = json_scan::find_string_stop(p_, end_);
    if (p_ == end_) return fail("unterminated string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (++p_ == end_) return fail("unterminated string");
      switch (*p_++) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default:
          return fail("bad escape");
      }
      run = p_;
      continue;
    }
    // A well-formed sequence stays in the run; an ill-formed one is dropped.
    const utf8::Step step = utf8::decode(reinterpret_cast<const unsigned char*>(p_),
                                         reinterpret_cast<const unsigned char*>(end_));
    if (!step.valid) {
      out.append(run, static_cast<std::size_t>(p_ - run));
      run = p_ + step.length;
    }
    p_ += step.length;
  }
}

// p_ is just past "\u". Lone surrogates are dropped, and so is a high surrogate whose
// following \u escape is not a low surrogate, together with that escape.
bool Parser::parse_unicode_escape(std::string& out) {
  if (end_ - p_ < 4) return fail("unterminated string");
  const int unit = read_hex4(p_);
  if (unit < 0) return fail("invalid digit found in string");
  p_ += 4;
  if (unit < 0xD800 || unit > 0xDFFF) {
    utf8::encode(out, static_cast<char32_t>(unit));
    return true;
  }
  if (unit >= 0xDC00 || end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return true;
  p_ += 2;
  if (end_ - p_ < 4) return fail("unterminated string");
  const int low = read_hex4(p_);
  if (low < 0) return fail("invalid digit found in string");
  p_ += 4;
  if (low >= 0xDC00 && low <= 0xDFFF) {
    utf8::encode(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
  }
  return true;
}

// Only the literal's own bytes are compared; what follows is for the caller to judge.
bool Parser::parse_literal() {
  const std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("expected " + std::string(word) + " at " + std::to_string(p_ - begin_));
  }
  p_ += word.size();
  if (word[0] == 'n') {
    place(nullptr);
  } else {
    place(word[0] == 't');
  }
  return true;
}

// A number is the longest run of number bytes, and the whole run must be one number: "1-2"
// is refused as a whole rather than read as 1 followed by junk.
bool Parser::parse_number() {
  const std::string_view text(p_, static_cast<std::size_t>(end_ - p_));
  std::optional<ScannedNumber> number = scan_plain_json_number(text);
  if (!number) number = scan_json_number(text);
  const char* stop = number ? p_ + number->length : p_;
  if (!number || (stop < end_ && is_number_byte(*stop))) {
    while (stop < end_ && is_number_byte(*stop)) ++stop;
    return fail("bad number '" + std::string(p_, stop) + "'");
  }
  p_ = stop;
  place(number->value);
  return true;
}

}  // namespace

std::expected<JsonValue, std::string> json_parse(std::string_view text) {
  return Parser(text).run();
}

}  // namespace wire
