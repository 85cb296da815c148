// Text helpers shared by the whole system: UTF-8 decoding with replacement, Unicode white
// space, full Unicode case mapping, and ASCII-only folding where the system compares names
// ASCII-case-insensitively.
//
// Unicode data (White_Space, case mappings including the unconditional special casings such
// as "ß" -> "SS") comes from tables generated from the Unicode Character Database by
// wire/gen/unicode_tables.py. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wire {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decode one scalar value at text[pos]. On a valid sequence returns it and advances pos past
// it; on an invalid or truncated one returns nullopt and advances pos by the length of the
// maximal invalid subpart (at least 1), as the Unicode standard recommends for replacement.
// At or past the end of text returns nullopt and leaves pos unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t scalar);
bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view text);
// Number of Unicode scalar values, counting each invalid sequence as one.
std::size_t count_scalars(std::string_view text);

// Unicode White_Space property.
// The first `count` Unicode scalar values of the text (an invalid byte sequence counts as one
// and is kept as it stands); the whole text when it is shorter.
std::string_view first_scalars(std::string_view text, std::size_t count);
// The text followed by spaces up to `width` scalar values; a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The lowercase hexadecimal digit of a value 0..15.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

bool is_unicode_space(char32_t c);
// The text without surrounding Unicode white space (invalid bytes are not white space).
std::string_view trim(std::string_view text);
// Without surrounding ASCII white space only (space, tab, LF, VT, FF, CR).
std::string_view trim_ascii(std::string_view text);

// Full Unicode case mapping (invalid sequences become U+FFFD).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// ASCII-only folding: bytes A-Z / a-z change, everything else stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The texts with `separator` between each two (empty texts keep their separators).
std::string join(std::span<const std::string> texts, std::string_view separator);

}  // namespace wire
