/*
 * Implements the text helpers on top of the inline UTF-8 decoder and the generated Unicode tables.
 * decode_utf8 wraps utf8::decode so that callers step through a text by position, and trim, the
 * case mappings and first_scalars all advance that way. Case mapping looks a scalar up in the
 * special-case table first and then in the stride runs, and copies the original bytes when neither
 * maps it. to_lower carries the Final_Sigma context forward in after_cased and looks ahead with
 * no_cased_follows only when it meets a capital sigma.
 */
#include "wire/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "wire/unicode_tables.h"
#include "wire/utf8_decode.h"

namespace wire {
namespace {

// to_lower writes the final form in place of the capital sigma only when its context on both sides
// matches Final_Sigma; every other sigma goes through the lower tables.
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// upper_bound finds the first range starting after c, and because ranges are sorted and disjoint
// only the range before it can hold c. With ranges [0x09,0x0D] and [0x20,0x20], c = 0x0B checks
// the first range and passes, while c = 0x10 fails against its last.
bool in_ranges(std::span<const unicode::CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const unicode::CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// Appends the full mapping of c; returns false when c maps to itself.
bool append_mapped(std::string& out, char32_t c, std::span<const unicode::SpecialCase> special,
                   std::span<const unicode::CaseRun> runs) {
  // The special table is searched first because its entries take precedence over the runs;
  // lower_bound plus the equality test finds an exact match only.
  auto sp = std::lower_bound(special.begin(), special.end(), c,
                             [](const unicode::SpecialCase& s, char32_t v) { return s.from < v; });
  if (sp != special.end() && sp->from == c) {
    for (std::uint8_t i = 0; i < sp->length; ++i) utf8::encode(out, sp->to[i]);
    return true;
  }
  auto run = std::upper_bound(runs.begin(), runs.end(), c,
                              [](char32_t v, const unicode::CaseRun& r) { return v < r.first; });
  if (run == runs.begin()) return false;
  --run;
  // A run covers only every stride-th code point from first. For a run with first 0x100, last
  // 0x12F, stride 2 and delta 1, c = 0x102 maps to 0x103, while 0x101 fails the stride test and
  // maps to itself.
  if (c > run->last || (c - run->first) % run->stride != 0) return false;
  utf8::encode(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta));
  return true;
}

bool is_cased(char32_t c) { return in_ranges(unicode::cased_ranges(), c); }
bool is_case_ignorable(char32_t c) { return in_ranges(unicode::case_ignorable_ranges(), c); }

// Final_Sigma, the part after the sigma: no cased letter follows once case-ignorable
// characters are skipped. A character that is both (U+0345, modifier letters) is skipped, as
// common implementations do.
bool no_cased_follows(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    // decode_utf8 has already moved pos past the scalar. An invalid sequence stops the scan as if
    // nothing cased followed.
    std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) return true;
    if (!is_case_ignorable(*c)) return !is_cased(*c);
  }
  return true;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const utf8::Step step = utf8::decode(bytes(text) + pos, bytes(text) + text.size());
  pos += step.length;
  if (!step.valid) return std::nullopt;
  return step.scalar;
}

void append_utf8(std::string& out, char32_t scalar) {
  // utf8::encode accepts only scalar values, so surrogates and code points past U+10FFFF become
  // U+FFFD here.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacementCharacter;
  utf8::encode(out, scalar);
}

bool is_valid_utf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Eight bytes at once: if no byte has its high bit set, all are ASCII and valid. memcpy avoids
    // an unaligned read, and the mask is the same in either byte order.
    if (end - p >= 8) {
      std::uint64_t block;
      std::memcpy(&block, p, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const utf8::Step step = utf8::decode(p, end);
    if (!step.valid) return false;
    p += step.length;
  }
  return true;
}

std::string utf8_with_replacement(std::string_view text) {
  // Nearly every text is valid already; checking first is much cheaper than copying by scalar.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const unsigned char* begin = bytes(text);
  const unsigned char* end = begin + text.size();
  const unsigned char* run = begin;  // start of the valid bytes not yet copied
  const unsigned char* p = begin;
  while (p < end) {
    const utf8::Step step = utf8::decode(p, end);
    // Each maximal invalid subpart becomes one U+FFFD, and the valid bytes before it are copied in
    // one append. For "a\xE2\x82b" the two bytes E2 82 form one subpart, since b cannot continue
    // it, giving "a", U+FFFD, "b".
    if (!step.valid) {
      out.append(reinterpret_cast<const char*>(run), p - run);
      utf8::encode(out, kReplacementCharacter);
      run = p + step.length;
    }
    p += step.length;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  return out;
}

std::size_t count_scalars(std::string_view text) {
  const unsigned char* p = bytes(text);
  const unsigned char* end = p + text.size();
  std::size_t count = 0;
  while (p < end) {
    p += utf8::decode(p, end).length;
    ++count;
  }
  return count;
}

bool is_unicode_space(char32_t c) {
  // This matches is_ascii_space, so ASCII skips the range search.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return in_ranges(unicode::white_space_ranges(), c);
}

std::string_view trim(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::optional<char32_t> c = decode_utf8(text, next);
    if (!c || !is_unicode_space(*c)) break;
    pos = next;
  }
  text.remove_prefix(pos);
  // Every white space character is one to three bytes long. A well-formed sequence that ends
  // the text starts with a lead byte, which no earlier sequence can absorb, so decoding the
  // tail alone agrees with decoding the whole text from the front.
  while (!text.empty()) {
    std::size_t strip = 0;
    // Tries the last one, two and three bytes and stops at the first that decodes validly and ends
    // exactly at the text's end. For a text ending in E3 80 80, lengths 1 and 2 start on
    // continuation bytes and are invalid, and length 3 decodes the full sequence.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      std::size_t at = text.size() - length;
      std::optional<char32_t> c = decode_utf8(text, at);
      if (c && at == text.size()) {
        if (is_unicode_space(*c)) strip = length;
        break;
      }
    }
    if (strip == 0) break;
    text.remove_suffix(strip);
  }
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = text[pos];
    // ASCII letters map by plus or minus 32 alone, so they skip the table lookups.
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) {
      utf8::encode(out, kReplacementCharacter);
    } else if (!append_mapped(out, *c, unicode::upper_special(), unicode::upper_runs())) {
      // A scalar that maps to itself keeps its original bytes.
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Final_Sigma, the part before the sigma: the last character that is not case-ignorable
  // is cased.
  bool after_cased = false;
  while (pos < text.size()) {
    const unsigned char b = text[pos];
    if (b < 0x80) {
      const bool upper = b >= 'A' && b <= 'Z';
      out.push_back(upper ? static_cast<char>(b + 32) : static_cast<char>(b));
      // Case-ignorable characters leave the context unchanged; any other ASCII byte sets it to
      // whether the byte is a letter.
      if (!is_case_ignorable(b)) after_cased = upper || (b >= 'a' && b <= 'z');
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) {
      utf8::encode(out, kReplacementCharacter);
      // An invalid sequence counts as not cased, so a sigma after it does not take the final form.
      after_cased = false;
      continue;
    }
    // A capital sigma after a cased letter, with no cased letter after it, becomes final sigma;
    // one followed by a letter goes through the lower tables.
    if (*c == kCapitalSigma && after_cased && no_cased_follows(text, pos)) {
      utf8::encode(out, kFinalSigma);
    } else if (!append_mapped(out, *c, unicode::lower_special(), unicode::lower_runs())) {
      out.append(text.substr(start, pos - start));
    }
    if (!is_case_ignorable(*c)) after_cased = is_cased(*c);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Only A-Z fold; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    (void)decode_utf8(text, pos);  // only the position matters; invalid bytes count as one
  }
  return text.substr(0, pos);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width counts scalars, not bytes: "é" is two bytes and one scalar, so a width of 3 adds two
  // spaces.
  for (std::size_t n = count_scalars(text); n < width; ++n) out += ' ';
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // High nibble first, so 0xA5 becomes "a5".
  for (std::uint8_t b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xF];
  }
  return out;
}

std::string join(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace wire
