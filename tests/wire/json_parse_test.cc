/*
 * Pins down json_parse: which lenient inputs it accepts, the exact message of the first error,
 * string decoding, conversion of numbers to the nearest double, duplicate members, and the nesting
 * limit. Most tests are tables of TextCase checked either through json_write of the parsed value
 * or through parse_error. Because accepted input is compared in its written form, a change to the
 * writer's formatting also changes these expectations.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "wire/json.h"

namespace wire {
namespace {

using namespace std::string_literals;

// Folds success and failure into one string so a table can expect an error message. An unexpected
// success reads as "parsed as " followed by the written value, which keeps a failing expectation
// readable.
std::string parse_error(std::string_view text) {
  auto parsed = json_parse(text);
  if (parsed) return "parsed as " + json_write(*parsed);
  return parsed.error();
}

struct TextCase {
  std::string input;
  std::string expected;
};

// Each input parses; the expected text is the written form of the value.
TEST(JsonParse, AcceptsLenientInput) {
  // The cases fix these leniencies: whitespace around the value, text after the first complete
  // value is ignored, duplicate keys are kept, leading zeros and '+' are accepted, digits may be
  // missing on either side of the point, and out-of-range numbers become infinities, which the
  // writer emits as null.
  const TextCase cases[] = {
      {"  {\"a\":1}  trailing", "{\"a\":1}"},
      {"\"\"", "\"\""},
      {"[ \t\r\n]", "[]"},
      {"{ \n }", "{}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {" [ 1 , 2 ,3 ] ", "[1,2,3]"},
      {"{ \"a\" : [ true , false , null ] , \"b\" : { } }", "{\"a\":[true,false,null],\"b\":{}}"},
      {"nulll", "null"},  // the literal's own bytes only; the rest is trailing text
      {"truex", "true"},
      {"007", "7"},
      {"+1", "1"},
      {".5", "0.5"},
      {"1.", "1"},
      {"-.5", "-0.5"},
      {"+.5e1", "5"},
      {"1E+2", "100"},
      {"1e-2", "0.01"},
      {"-0", "0"},
      {"[1e400,-1e400]", "[null,null]"},
      {"12{", "12"},
      {"[[[[]]],{\"x\":[{}]}]", "[[[[]]],{\"x\":[{}]}]"},
  };
  for (const TextCase& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(json_write(*parsed), c.expected) << c.input;
  }
}

// Only the first failure is reported. When no value begins at the current position, the number
// reader takes over, so empty input, a stray bracket, "x" or a missing member value all give "bad
// number ''", quoting what that reader consumed. Literal errors give the offset where the literal
// began: in "  [tru]" the 't' is at 3, and in "[true, fals]" the 'f' is at 7.
TEST(JsonParse, ReportsTheFirstErrorWithItsMessage) {
  const TextCase cases[] = {
      {"", "bad number ''"},
      {" \t\r\n", "bad number ''"},
      {"[1,]", "bad number ''"},
      {"[", "bad number ''"},
      {"]", "bad number ''"},
      {",", "bad number ''"},
      {"x", "bad number ''"},
      {"\xC3\xA9", "bad number ''"},
      {"[1 2]", "expected , or ] in array"},
      {"[1", "expected , or ] in array"},
      {"[1}", "expected , or ] in array"},
      {"{\"a\":1,}", "expected key string"},
      {"{", "expected key string"},
      {"{ ", "expected key string"},
      {"{1:2}", "expected key string"},
      {"{\"a\" 1}", "expected :"},
      {"{\"a\"", "expected :"},
      {"{\"a\":1 \"b\":2}", "expected , or } in object"},
      {"{\"a\":1", "expected , or } in object"},
      {"{\"a\":1]", "expected , or } in object"},
      {"{\"a\":}", "bad number ''"},
      {"nul", "expected null at 0"},
      {"[true, fals]", "expected false at 7"},
      {"  [tru]", "expected true at 3"},
      {"{\"k\":nUll}", "expected null at 5"},
      {"1-2", "bad number '1-2'"},
      {"-", "bad number '-'"},
      {"+", "bad number '+'"},
      {".", "bad number '.'"},
      {"+-1", "bad number '+-1'"},
      {"--1", "bad number '--1'"},
      {"1e", "bad number '1e'"},
      {"1e+", "bad number '1e+'"},
      {"1.2.3", "bad number '1.2.3'"},
      {"e5", "bad number 'e5'"},
      {"[0x10]", "expected , or ] in array"},
      {"\"abc", "unterminated string"},
      {"\"abc\\", "unterminated string"},
      {"\"\\u12", "unterminated string"},
      {"\"\\ud83d\\u12", "unterminated string"},
      {"{\"a", "unterminated string"},
      {"\"\\q\"", "bad escape"},
      {"\"\\U0041\"", "bad escape"},
      {"{\"a\\x\":1}", "bad escape"},
      {"\"\\u12g4\"", "invalid digit found in string"},
      {"\"\\u 123\"", "invalid digit found in string"},
      {"\"\\u12\"}\"", "invalid digit found in string"},
      {"\"\\ud83d\\uzzzz\"", "invalid digit found in string"},
      {"[\"\\u\xC3\xA9\xC3\xA9\"]", "invalid digit found in string"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
  }
}

// The string's decoded bytes for each JSON string literal.
TEST(JsonParse, DecodesStrings) {
  const TextCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u+0e9")", "\xC3\xA9"},  // the digit reader tolerates one leading '+'
      {R"("\u0000")", "\0"s},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", ""},
      {R"("\ude00")", ""},
      {R"("a\ud83dxb")", "axb"},
      {R"("\ud83d\n")", "\n"},
      {R"("\ud83d\u0041z")", "z"},  // a high surrogate and a non-low escape vanish together
      {R"("\ud83d\ud83d\ude00")", ""},
      {"\"a\x01\x1f\tb\"", "a\x01\x1f\tb"},  // raw control characters are kept
      {"\"\xF0\x9F\x98\x80 caf\xC3\xA9\"", "\xF0\x9F\x98\x80 caf\xC3\xA9"},
      {"\"a\xFF"
       "b\"",
       "ab"},
      {"\"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\"", ""},  // overlong, surrogate, beyond U+10FFFF
      {"\"0123456789\xE2\x82"
       "abcdefgh\"",
       "0123456789abcdefgh"},
      {"\"long run without escapes, long enough for whole blocks\"",
       "long run without escapes, long enough for whole blocks"},
  };
  for (const TextCase& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    // Each case must yield a string value; as_string gives null for any other kind.
    ASSERT_NE(parsed->as_string(), nullptr) << c.input;
    EXPECT_EQ(*parsed->as_string(), c.expected) << c.input;
  }
}

// The parser finds the end of a plain run sixteen and eight bytes at a time; put each kind of
// stop (the closing quote, an escape, valid and invalid UTF-8) at every offset of the first
// blocks, with and without text after the string.
TEST(JsonParse, DecodesStopsAtEveryOffset) {
  // Each kind of stop paired with its decoded bytes; invalid UTF-8 decodes to nothing, while a raw
  // control byte is kept.
  const TextCase stops[] = {
      {"\\n", "\n"},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", ""},
      {"\xE2\x82", ""},
      {"\x01", "\x01"},
  };
  // Offsets 0 to 39 move the stop across the first sixteen- and eight-byte blocks. The at % 9 run
  // after it varies the length of text that follows the stop as well.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(at % 9, 'z');
    for (const TextCase& c : stops) {
      // With an empty tail the string is the whole document; otherwise it is the first array
      // element, and in the last form another string follows, so the first must end at its own
      // quote.
      for (const std::string tail : {"", "]", ",\"0123456789abcdefghij\"]"}) {
        const std::string text =
            (tail.empty() ? "\"" : "[\"") + before + c.input + after + "\"" + tail;
        auto parsed = json_parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        const JsonValue& string = tail.empty() ? *parsed : parsed->as_array()->front();
        ASSERT_NE(string.as_string(), nullptr) << text;
        EXPECT_EQ(*string.as_string(), before + c.expected + after) << text;
      }
    }
    // Text without a closing quote fails at every length, and so does text whose final byte is a
    // lone backslash.
    EXPECT_EQ(parse_error("\"" + before), "unterminated string") << at;
    EXPECT_EQ(parse_error("\"" + before + "\\"), "unterminated string") << at;
  }
}

// A truncated UTF-8 sequence loses only its own bytes: the quote that follows it still ends
// the string, so the rest of the document keeps its structure.
TEST(JsonParse, InvalidUtf8NeverSwallowsTheClosingQuote) {
  // Each truncated sequence sits right before a quote and gives up only its own bytes, so each
  // element is an empty string and "x" stays the fourth element.
  auto parsed = json_parse("[\"\xC3\",\"\xE2\x82\",\"\xF0\x9F\x98\",\"x\"]");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(json_write(*parsed), "[\"\",\"\",\"\",\"x\"]");
  // The member after the damaged string is still read as the key "role".
  EXPECT_EQ(parse_error("{\"a\":\"\xC3\",\"role\":1}"), "parsed as {\"a\":\"\",\"role\":1}");
}

// Comparisons go through the bit patterns so that -0.0 differs from 0.0 and any off-by-one-ulp
// rounding shows.
TEST(JsonParse, ConvertsNumbersToTheNearestDouble) {
  struct NumberCase {
    const char* input;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 9007199254740993 is 2^53 + 1, exactly halfway between two doubles, so it rounds to the even
  // one, 2^53. Values below half the smallest subnormal go to a signed zero.
  const NumberCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"0.1", 0.1},
      {"17", 17.0},
      {"-12.5", -12.5},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"9007199254740993", 9007199254740992.0},  // tie rounds to even
      {"9007199254740995", 9007199254740996.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.000000000000000000000000000001", 1e-30},
      {"1e22", 1e22},
      {"1e23", 1e23},  // beyond the exactly representable powers of ten
      {"3e-23", 3e-23},
      {"00000000000000000000000000000000000000001.5", 1.5},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // exact tie to even
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4703282292062327e-324", 0.0},
      {"0e99999999", 0.0},
      // Fifteen digits in all are read as one integer; more take the general conversion.
      {"123456789012345", 123456789012345.0},
      {"-12345678.9012345", -12345678.9012345},
      {"0.000000000000001", 1e-15},
      {"1234567890123456", 1234567890123456.0},
      {"0.1000000000000001", 0.1000000000000001},
      {"9007199254740993.0", 9007199254740992.0},
      {"7.", 7.0},
      {"-.25", -0.25},
  };
  for (const NumberCase& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    ASSERT_TRUE(parsed->as_number()) << c.input;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed->as_number()),
              std::bit_cast<std::uint64_t>(c.expected))
        << c.input << " gave " << *parsed->as_number();
  }
}

// json_member returns the first of two members with the same key and compares keys
// case-sensitively. The object still holds all three members in order.
TEST(JsonParse, KeepsDuplicateMembersAndFindsTheFirst) {
  auto parsed = json_parse(R"({"a":1,"b":"x","a":2})");
  ASSERT_TRUE(parsed);
  const JsonValue* a = json_member(*parsed, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as_number(), 1.0);
  EXPECT_EQ(parsed->as_object()->size(), 3u);
  EXPECT_EQ(json_member(*parsed, "c"), nullptr);
  EXPECT_EQ(json_member(*parsed, "A"), nullptr);
}

// nested_arrays(2) gives "[[]]": the innermost level is an empty array.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// nested_objects(2) gives {"k":{"k":1}}: depth counts only containers, not the scalar at the
// bottom.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Exactly kJsonMaxDepth levels are accepted and one more fails, for arrays and objects alike.
TEST(JsonParse, LimitsNestingDepth) {
  EXPECT_TRUE(json_parse(nested_arrays(kJsonMaxDepth)));
  EXPECT_TRUE(json_parse(nested_objects(kJsonMaxDepth)));
  EXPECT_EQ(parse_error(nested_arrays(kJsonMaxDepth + 1)), kJsonDepthMessage);
  EXPECT_EQ(parse_error(nested_objects(kJsonMaxDepth + 1)), kJsonDepthMessage);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), kJsonDepthMessage);
  // Alternates '[' and '{"k":' to open exactly kJsonMaxDepth containers, so one more of either
  // kind is too deep. The text is never closed, which means the depth error must fire before the
  // end of input is noticed.
  std::string mixed;
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) mixed += i % 2 ? "{\"k\":" : "[";
  EXPECT_EQ(parse_error(mixed + "[]"), kJsonDepthMessage);
  EXPECT_EQ(parse_error(mixed + "{}"), kJsonDepthMessage);

  // Walks the accepted value to confirm the tree really holds kJsonMaxDepth nested arrays.
  auto deepest = json_parse(nested_arrays(kJsonMaxDepth));
  const JsonValue* v = &*deepest;
  std::size_t depth = 0;
  while (const JsonArray* a = v->as_array()) {
    ++depth;
    if (a->empty()) break;
    v = &a->front();
  }
  EXPECT_EQ(depth, kJsonMaxDepth);
}

}  // namespace
}  // namespace wire
