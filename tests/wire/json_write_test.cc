#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wire/json.h"

namespace wire {
namespace {

using namespace std::string_literals;

TEST(JsonWrite, WritesNumbersPositionally) {
  struct NumberCase {
    double value;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {3.0, "3"},
      {-12.0, "-12"},
      {-0.0, "0"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1.5e15, "1500000000000000"},
      {1e20, "100000000000000000000"},
      {0x1p70, "1180591620717411300000"},  // shortest digits, not the exact expansion
      {0.5, "0.5"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-0.001, "-0.001"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1.25e-10, "0.000000000125"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(json_write(JsonValue(c.value)), c.expected) << c.value;
  }
}

// Every finite double written reads back bit for bit (negative zero reads back as zero).
TEST(JsonWrite, NumbersRoundTrip) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    double value = std::bit_cast<double>(random());
    if (i % 3 == 0) {  // whole numbers on both sides of 1e15
      value = static_cast<double>(static_cast<std::int64_t>(random() % 20'000'000'000'000'000ULL) -
                                  10'000'000'000'000'000LL);
    } else if (i % 3 == 1) {  // everyday fractions
      value = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
    }
    if (!std::isfinite(value)) continue;
    const std::string text = json_write(JsonValue(value));
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    auto parsed = json_parse(text);
    ASSERT_TRUE(parsed) << text;
    const double expected = value == 0 ? 0.0 : value;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed->as_number()),
              std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

// The shortest digits that read back as value, from std::to_chars's scientific form, laid out
// positionally: a reference independent of the writer's own conversion.
std::string shortest_positional(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  std::string sign, digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      sign = "-";
    } else if (c != '.') {
      digits += c;
    }
  }
  const int point = std::stoi(text.substr(e + 1)) + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  if (point < n) return sign + digits.substr(0, point) + "." + digits.substr(point);
  return sign + digits + std::string(point - n, '0');
}

// Most fractions take a fast conversion of the writer's own; it must pick the same digits as
// the general shortest conversion: the fewest, then the nearest, then the even one of two as
// near (562949953421312.25 lies midway between ...2 and ...3 and both read back), and heed the
// narrower step below a power of two.
TEST(JsonWrite, FractionsGetTheShortestNearestDigits) {
  std::vector<double> values = {
      562949953421312.25, 562949953421312.75, 281474976710656.125, 0.1, 0.7, 1.5e-5,
      123456.789,         0.30000000000000004};
  for (int e = -60; e <= 48; ++e) {
    const double power = std::ldexp(1.0, e);
    values.insert(values.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, 1e300)});
  }
  const std::uint64_t seed = 20250117;
  std::mt19937_64 random(seed);
  for (int i = 0; i < 20000; ++i) {
    // Decimals of up to 16 digits as a parser reads them, and fractions with few binary digits.
    const std::uint64_t digits = (random() >> 11) >> (random() % 53);
    const int decimals = static_cast<int>(random() % 23);
    const std::string decimal = std::to_string(digits) + "e-" + std::to_string(decimals);
    values.push_back(std::strtod(decimal.c_str(), nullptr));
    values.push_back(
        std::ldexp(static_cast<double>(random() >> 11 | 1), -static_cast<int>(random() % 40)));
    values.push_back(std::bit_cast<double>(random()));
  }
  for (double value : values) {
    if (!std::isfinite(value) || (std::fabs(value) < 1e15 && value == std::trunc(value))) continue;
    for (double signed_value : {value, -value}) {
      ASSERT_EQ(json_write(JsonValue(signed_value)), shortest_positional(signed_value))
          << std::hexfloat << signed_value << " (seed " << seed << ")";
    }
  }
}

struct EscapeCase {
  std::string text;
  std::string written;  // by the writer
  std::string quoted;   // by quote_json_text
};

TEST(JsonWrite, EscapesStringsAndQuotingDiffersOnlyInBackspaceAndFormFeed) {
  const EscapeCase cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b", R"("a\"b")", R"("a\"b")"},
      {"a\\b", R"("a\\b")", R"("a\\b")"},
      {"\t\n\r", R"("\t\n\r")", R"("\t\n\r")"},
      {"\b", R"("\b")", R"("\u0008")"},
      {"\f", R"("\f")", R"("\u000c")"},
      {"\x1b", R"("\u001b")", R"("\u001b")"},
      {"\0"s, R"("\u0000")", R"("\u0000")"},
      {"\x1f\x01", R"("\u001f\u0001")", R"("\u001f\u0001")"},
      {"/\x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\"/\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"/\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"0123456789abcdef\"0123456789\x0c", R"("0123456789abcdef\"0123456789\f")",
       R"("0123456789abcdef\"0123456789\u000c")"},
      {"plain text that spans several eight-byte blocks",
       R"("plain text that spans several eight-byte blocks")",
       R"("plain text that spans several eight-byte blocks")"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(json_write(JsonValue(c.text)), c.written) << c.text;
    EXPECT_EQ(quote_json_text(c.text), c.quoted) << c.text;
    std::string appended = "x:";
    append_quoted_json_text(appended, c.text);
    EXPECT_EQ(appended, "x:" + c.quoted);
    // Both forms read back as the original text.
    EXPECT_EQ(*json_parse(c.written)->as_string(), c.text);
    EXPECT_EQ(*json_parse(c.quoted)->as_string(), c.text);
  }
}

// The writer finds the bytes to escape sixteen and eight at a time; put each of them, and
// bytes just outside the escaped set, at every offset of the first blocks.
TEST(JsonWrite, EscapesAtEveryOffset) {
  const EscapeCase escaped[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\b", R"(\b)", R"(\u0008)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(at % 7, 'z');
    for (const EscapeCase& c : escaped) {
      const std::string text = before + c.text + after;
      EXPECT_EQ(json_write(JsonValue(text)), "\"" + before + c.written + after + "\"")
          << "at " << at << ": " << c.written;
      EXPECT_EQ(quote_json_text(text), "\"" + before + c.quoted + after + "\"")
          << "at " << at << ": " << c.quoted;
    }
  }
}

// Texts far longer than the writer's first buffer, and than what it keeps between calls, come
// out whole; so does a short one after them, and appending keeps what the string held.
TEST(JsonWrite, LongTextsComeOutWhole) {
  std::string text, written;
  for (std::size_t i = 0; text.size() < (3u << 19); ++i) {
    const bool quote = i % 4099 == 0;
    text += quote ? '"' : static_cast<char>('a' + i % 26);
    written += quote ? "\\\"" : std::string(1, static_cast<char>('a' + i % 26));
  }
  JsonValue value = JsonValue::array().push(text).push(0.25).push(JsonValue::object().add(text, 7));
  EXPECT_EQ(json_write(value), "[\"" + written + "\",0.25,{\"" + written + "\":7}]");
  EXPECT_EQ(quote_json_text(text), "\"" + written + "\"");
  std::string out = "x:";
  json_write_to(out, JsonValue::array().push(1));
  EXPECT_EQ(out, "x:[1]");
  auto parsed = json_parse(json_write(value));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, value);
}

TEST(JsonWrite, CompactTextRoundTripsUnchanged) {
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"phone_text",)"
      R"("arguments":{"to":"alice","body":"hi \"there\"\n\u001b\\"}}})",
      R"([null,true,false,0,-1,123456789012345,-999999999999999,"",[],{},[[]],[{}]])",
      R"({"a":{"b":[1,{"c":null}],"b":2},"":"\t\r\b\f","/":"caf)"
      "\xC3\xA9\xF0\x9F\x98\x80\"}",
      R"("just a string")",
      R"(42)",
  };
  for (const std::string& text : texts) {
    auto parsed = json_parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(json_write(*parsed), text);
  }
}

TEST(JsonWrite, WritesBuiltValuesInMemberOrder) {
  JsonValue value = JsonValue::object();
  value.add("z", 1).add("a", JsonValue::array().push(true).push(nullptr).push("s"));
  value.add("z", JsonValue(std::int64_t{-5}));
  std::string out = "prefix ";
  json_write_to(out, value);
  EXPECT_EQ(out, R"(prefix {"z":1,"a":[true,null,"s"],"z":-5})");

  // push and add turn a value of another kind into an empty container first.
  JsonValue number(3.5);
  number.push(1);
  EXPECT_EQ(json_write(number), "[1]");
  number.add("k", "v");
  EXPECT_EQ(json_write(number), R"({"k":"v"})");
}

TEST(JsonValueTest, ReadersAnswerOnlyForTheirKind) {
  const JsonValue values[] = {JsonValue(),    JsonValue(true),    JsonValue(2.0),
                              JsonValue("s"), JsonValue::array(), JsonValue::object()};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const JsonValue& v = values[i];
    EXPECT_EQ(static_cast<std::size_t>(v.kind()), i);
    EXPECT_EQ(v.is_null(), i == 0);
    EXPECT_EQ(v.as_bool().has_value(), i == 1);
    EXPECT_EQ(v.as_number().has_value(), i == 2);
    EXPECT_EQ(v.as_string() != nullptr, i == 3);
    EXPECT_EQ(v.as_array() != nullptr, i == 4);
    EXPECT_EQ(v.as_object() != nullptr, i == 5);
    EXPECT_EQ(json_member(v, ""), nullptr);
  }
  // A copy owns its own tree.
  JsonValue original = JsonValue::object().add("a", JsonValue::array().push(1));
  JsonValue copy = original;
  copy.as_object()->front().second.push(2);
  EXPECT_EQ(json_write(original), R"({"a":[1]})");
  EXPECT_EQ(json_write(copy), R"({"a":[1,2]})");
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace wire
