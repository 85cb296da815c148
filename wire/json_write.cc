#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/json.h"
#include "wire/json_number.h"

namespace wire {
namespace {

static_assert(std::endian::native == std::endian::little, "block scans assume little-endian");

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of the result is set exactly where the block has a zero byte.
constexpr std::uint64_t zero_bytes(std::uint64_t block) {
  return ~(((block & kLow7) + kLow7) | block) & kHighBits;
}

// Likewise for bytes below 0x20: (b & 0x7F) + 0x60 reaches 0x80 exactly when b & 0x7F >= 0x20.
constexpr std::uint64_t control_bytes(std::uint64_t block) {
  return ~(((block & kLow7) + kOnes * 0x60) | block) & kHighBits;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte at or after p that either quoting style escapes (the two escape the same
// bytes, only differently), or end. Eight bytes are tested at a time.
const char* skip_unescaped(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    const std::uint64_t stops = control_bytes(block) | zero_bytes(block ^ (kOnes * '"')) |
                                zero_bytes(block ^ (kOnes * '\\'));
    if (stops != 0) return p + std::countr_zero(stops) / 8;
  }
  for (; p < end; ++p) {
    if (needs_escape(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unit_escape(std::string& out, unsigned char c) {
  const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  out.append(escape, 6);
}

// The writer names backspace and form feed (\b, \f); the envelope quoting spells them \u0008
// and \u000c. Everything else is common to both.
template <bool kNameBackspaceAndFormFeed>
void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* stop = skip_unescaped(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const unsigned char c = static_cast<unsigned char>(*stop);
    char named = 0;
    switch (c) {
      case '"':
        named = '"';
        break;
      case '\\':
        named = '\\';
        break;
      case '\t':
        named = 't';
        break;
      case '\n':
        named = 'n';
        break;
      case '\r':
        named = 'r';
        break;
      case '\b':
        named = kNameBackspaceAndFormFeed ? 'b' : 0;
        break;
      case '\f':
        named = kNameBackspaceAndFormFeed ? 'f' : 0;
        break;
      default:
        break;
    }
    if (named != 0) {
      const char escape[2] = {'\\', named};
      out.append(escape, 2);
    } else {
      append_unit_escape(out, c);
    }
    p = stop + 1;
  }
  out.push_back('"');
}

void write_value(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out.append("null");
      break;
    case JsonKind::kBool:
      out.append(*value.as_bool() ? "true" : "false");
      break;
    case JsonKind::kNumber:
      append_json_number(out, *value.as_number());
      break;
    case JsonKind::kString:
      append_escaped<true>(out, *value.as_string());
      break;
    case JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped<true>(out, member.first);
        out.push_back(':');
        write_value(out, member.second);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string json_write(const JsonValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void json_write_to(std::string& out, const JsonValue& value) { write_value(out, value); }

std::string quote_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped<false>(out, text);
  return out;
}

void append_quoted_json_text(std::string& out, std::string_view text) {
  append_escaped<false>(out, text);
}

}  // namespace wire
