#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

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
