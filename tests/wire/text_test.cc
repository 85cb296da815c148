/*
 * Tests the UTF-8 and text helpers: decoding with maximal-invalid-subpart handling, replacement,
 * scalar counting, encoding, Unicode white space, trimming, full case mapping and ASCII-only
 * folding. decode_utf8 is the base. It advances a position over one sequence and yields nullopt
 * for an invalid one, and replacement and counting follow the same rule: one unit for each invalid
 * subpart.
 */
#include "wire/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wire {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// What decode_utf8 reports, sequence by sequence: the scalar, or -1 for an invalid
// sequence, with the bytes it took.
std::vector<std::pair<std::int64_t, std::size_t>> decode_all(std::string_view text) {
  std::vector<std::pair<std::int64_t, std::size_t>> steps;
  std::size_t pos = 0;
  // The loop ends only because each call on remaining text advances pos by at least one byte,
  // invalid input included.
  while (pos < text.size()) {
    const std::size_t start = pos;
    std::optional<char32_t> c = decode_utf8(text, pos);
    // An invalid step is recorded as -1 together with the bytes it consumed, so the tables can
    // check how much each invalid subpart covers.
    steps.emplace_back(c ? std::int64_t{*c} : -1, pos - start);
  }
  return steps;
}

// A truncated but valid prefix is one invalid step (E2 82 is one step of 2 bytes). A sequence that
// can never be valid (overlong, surrogate, above U+10FFFF, lead byte F8) fails at its lead byte,
// leaving each following byte as its own step. A lead byte followed by a non-continuation byte,
// such as a quote, takes only itself.
TEST(Utf8, DecodesAndSkipsMaximalInvalidSubparts) {
  using Steps = std::vector<std::pair<std::int64_t, std::size_t>>;
  struct DecodeCase {
    std::string input;
    Steps steps;
  };
  const DecodeCase cases[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 2}}},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", {{0x20AC, 3}, {0x1F600, 4}}},
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      {"\xE2\x82", {{-1, 2}}},  // truncated
      {"\xF0\x9F\x98"
       "a",
       {{-1, 3}, {'a', 1}}},                                       // truncated before ASCII
      {"\xC3\"", {{-1, 1}, {'"', 1}}},                             // never swallows the quote
      {"\xE0\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}}},               // overlong
      {"\xC0\xAF", {{-1, 1}, {-1, 1}}},                            // overlong
      {"\xED\xA0\x80", {{-1, 1}, {-1, 1}, {-1, 1}}},               // surrogate
      {"\xF4\x90\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
      {"\x80\xFF", {{-1, 1}, {-1, 1}}},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_all(c.input), c.steps) << testing::PrintToString(c.input);
    // is_valid_utf8 must be true exactly when every step decoded to a scalar.
    EXPECT_EQ(is_valid_utf8(c.input),
              std::all_of(c.steps.begin(), c.steps.end(), [](auto& s) { return s.first >= 0; }));
  }
  // At the end of the text decode_utf8 returns nullopt and leaves the position unchanged, so
  // callers must test pos < size first, as decode_all does.
  std::size_t end = 3;
  EXPECT_EQ(decode_utf8("abc", end), std::nullopt);
  EXPECT_EQ(end, 3u);
}

TEST(Utf8, ReplacesEachInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  // Each maximal invalid subpart becomes one U+FFFD, encoded as EF BF BD, so the output is valid
  // UTF-8.
  const TextCase cases[] = {
      {"", ""},
      {"plain ascii, longer than one block", "plain ascii, longer than one block"},
      // The example of the Unicode standard: a, 3 x FFFD, b, FFFD, c, 2 x FFFD, d.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"caf\xC3\xA9\xFF", "caf\xC3\xA9" + r},
      {"\xED\xA0\x80x", r + r + r + "x"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(utf8_with_replacement(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(utf8_with_replacement(c.input)));
    // count_scalars counts each invalid subpart as one, so the input and its replaced form have
    // equal counts.
    EXPECT_EQ(count_scalars(c.input), count_scalars(c.expected));
  }
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  // One three-byte box-drawing scalar, a space and seven letters make 9.
  EXPECT_EQ(count_scalars("\xE2\x95\x90 VELMARA"), 9u);
  EXPECT_EQ(count_scalars("\xFF\xFE"), 2u);
  EXPECT_EQ(count_scalars("\xE2\x82"), 1u);
}

// Surrogates and values above 0x10FFFF are not scalars and come out as U+FFFD. append_utf8 appends
// to what out already holds.
TEST(Utf8, EncodesScalarsAndReplacesNonScalars) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [scalar, expected] : cases) {
    std::string out = "x";
    append_utf8(out, scalar);
    EXPECT_EQ(out, "x" + expected) << static_cast<std::uint32_t>(scalar);
  }
}

// The set includes NEL (0x85) and no-break space (0xA0) but excludes zero-width space (0x200B),
// word joiner (0x2060), the BOM (0xFEFF) and 0x180E.
TEST(UnicodeSpace, FollowsTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0xA1, 0x180E, 0x200B, 0x2060, 0xFEFF,
                     0x3001, 0x10FFFF}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
}

// trim works on decoded scalars. A lone A0 byte is not U+00A0, and a truncated sequence stays. An
// invalid lead byte is not space, so it stays, while the valid U+3000 after it is removed.
TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80"
       "alice\xE3\x80\x80",
       "alice"},  // U+3000
      {"\xC2\xA0"
       "bob\xC2\xA0",
       "bob"},  // U+00A0
      {"\xC2\x85"
       "x\xC2\x85",
       "x"},  // NEL
      {"\xE2\x80\xAF\xE1\x9A\x80 y \xE2\x80\xA8", "y"},
      {"\xA0 x", "\xA0 x"},            // a lone byte A0 is not U+00A0
      {"x \xE3\x80", "x \xE3\x80"},    // truncated U+3000 stays
      {"x\xE3\xE3\x80\x80", "x\xE3"},  // the invalid lead byte stays, U+3000 goes
      {"\xE2\x80\x8B"
       "z\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "z\xE2\x80\x8B"},  // U+200B is not space
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << testing::PrintToString(c.input);
  }
  // trim_ascii removes only ASCII white space, including \v and \f, and leaves U+00A0 alone.
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nx y\n"), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

// Full mapping can lengthen the text (ß becomes SS, the ligature becomes FI). Characters without
// case pass through, and an invalid byte comes out as U+FFFD.
TEST(CaseMapping, UpperCasesFully) {
  const TextCase cases[] = {
      {"velmara mobile 42!", "VELMARA MOBILE 42!"},
      {"caf\xC3\xA9 \xC3\xBF", "CAF\xC3\x89 \xC5\xB8"},  // é ÿ -> É Ÿ
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},                // ß -> SS
      {"\xEF\xAC\x81", "FI"},     // ﬁ
      {"\xC5\x89", "\xCA\xBCN"},  // ŉ -> ʼN
      {"\xCE\xB1\xCE\xB2\xCE\xB3 \xCF\x89\xCF\x82", "\xCE\x91\xCE\x92\xCE\x93 \xCE\xA9\xCE\xA3"},
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // ΐ -> Ϊ́
      {"\xC2\xB5\xC4\xB1", "\xCE\x9CI"},         // µ ı -> Μ I
      {"\xC7\x86\xC7\x85", "\xC7\x84\xC7\x84"},  // ǆ ǅ -> Ǆ Ǆ
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2"},        // привет
      {"\xC4\x81\xC4\x80", "\xC4\x80\xC4\x80"},                    // ā Ā
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                    // U+10428
      {"\xE2\x95\x90 \xE4\xB8\xAD", "\xE2\x95\x90 \xE4\xB8\xAD"},  // no case
      {"a\xFF"
       "b",
       "A\xEF\xBF\xBD"
       "B"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
  }
}

// "1Σ" lowers to σ because a digit is not cased, and "ΑΣ'Α" to σ because the apostrophe is skipped
// and a cased letter follows. In the last case the invalid byte becomes U+FFFD and the following Σ
// stays σ.
TEST(CaseMapping, LowerCasesFullyWithFinalSigma) {
  const TextCase cases[] = {
      {"VELMARA Mobile", "velmara mobile"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xBE"},  // ÀÉÎÞ
      {"\xC4\xB0", "i\xCC\x87"},                  // İ -> i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},               // ẞ -> ß
      {"\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},  // Kelvin sign, Ohm sign
      {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},
      // Σ is final after a cased letter unless a cased letter follows (case-ignorables
      // skipped on both sides).
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ
      {"\xCE\xA3", "\xCF\x83"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},
      {"\xCE\x91\xCE\xA3 \xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82 \xCE\xB1\xCF\x82."},
      {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},
      {"\xCE\x91\xCE\xA3\xCD\x85", "\xCE\xB1\xCF\x82\xCD\x85"},  // U+0345 is skipped
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"A\xCE\xA3", "a\xCF\x82"},
      {"1\xCE\xA3", "1\xCF\x83"},
      {"\xCE\x91\xFF\xCE\xA3", "\xCE\xB1\xEF\xBF\xBD\xCF\x83"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

// Only A–Z and a–z change; '@', '[', '`', '{' and '~', which border the letter ranges, do not.
// ascii_iequals also needs equal lengths, so a trailing space makes "alice" unequal.
TEST(AsciiFolding, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Alice \xC3\x80 Z@[`"), "alice \xC3\x80 z@[`");
  EXPECT_EQ(ascii_upper("alice \xC3\xA0 z{~"), "ALICE \xC3\xA0 Z{~");
  EXPECT_TRUE(ascii_iequals("Alice.Phone", "aLICE.pHONE"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("alice", "alicf"));
  EXPECT_FALSE(ascii_iequals("alice", "alice "));
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 are not letters
}

}  // namespace
}  // namespace wire
