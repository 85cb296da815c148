// Rows as JSON and back.
#include "qrm-core/row_json.h"

#include <gtest/gtest.h>

#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"
#include "wire/json.h"

namespace qrm {
namespace {

using wire::JsonValue;

// The fixture writes rows through one writer and reads each committed row back as JSON through a
// freshly opened table.
class QrmRowJson : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("j.qrm");
    // There is one field of each kind. Value arrays and the field indices used below follow this
    // order: u=0, i=1, s=2, flag=3, t=4, ft=5, fb=6, raw=7, big=8.
    const FieldSpec specs[] = {test::field("u", tag::kU64),
                               test::field("i", tag::kI64),
                               test::field("s", tag::kI16),
                               test::field("flag", tag::kBool),
                               test::field("t", tag::kText, 0, true),
                               test::field("ft", tag::kFixedText, 8),
                               test::field("fb", tag::kFixedBytes, 2),
                               test::field("raw", tag::kBytes, 0, true),
                               test::field("big", tag::kU128, 0, true)};
    auto writer = create_table(path_, specs, 4);
    ASSERT_TRUE(writer.has_value());
    writer_.emplace(std::move(*writer));
  }
  std::span<const Field> fields() const { return writer_->fields(); }
  // Appends the row, commits, and returns it as JSON.
  JsonValue round(std::span<const Value> values) {
    auto row = append_row(*writer_, values);
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(commit(*writer_).has_value());
    auto table = open_table(path_);
    // The row index returned by append_row addresses the row that was just committed.
    return row_json(*table, *row);
  }
  JsonValue parse(std::string_view text) { return *wire::json_parse(text); }

  test::TempDir dir_;
  std::string path_;
  std::optional<Tallow> writer_;
};

TEST_F(QrmRowJson, CellsBecomeNumbersTextOrHex) {
  const std::uint8_t fb[] = {0xAB, 0xCD};
  const std::string bad_utf8 = "\xFF\xFE";
  const std::string ft("ab\0\0\0\0\0\0", 8);
  const std::string minus_one("\xFF\xFF", 2);
  // Exactly ±2^53 still come out as JSON numbers. The I16 bytes FF FF read as -1. Fixed text loses
  // its zero padding. Fixed bytes and invalid UTF-8 become lower-case 0x-hex, and nulls stay null.
  const Value values[] = {Value::number64(std::uint64_t{1} << 53),
                          Value::signed64(-(std::int64_t{1} << 53)),
                          Value::fixed(minus_one),
                          Value::boolean(true),
                          Value::null(),
                          Value::fixed(ft),
                          Value::fixed(std::span<const std::uint8_t>(fb)),
                          Value::variable(bad_utf8),
                          Value::null()};
  const JsonValue json = round(values);
  EXPECT_EQ(wire::json_write(json),
            "{\"u\":9007199254740992,\"i\":-9007199254740992,\"s\":-1,\"flag\":true,\"t\":null,"
            "\"ft\":\"ab\",\"fb\":\"0xabcd\",\"raw\":\"0xfffe\",\"big\":null}");

  const std::string one("\x01\x00", 2);
  const std::string ff_then_zeros("\xFF\x00\x00\x00\x00\x00\x00\x00", 8);
  const std::string ones(16, '\x11');
  // One past ±2^53 turns into hex of the stored little-endian bytes. 2^53+1 = 0x0020000000000001
  // is stored as 01 00 00 00 00 00 20 00, which gives "0x0100000000002000".
  const Value beyond[] = {Value::number64((std::uint64_t{1} << 53) + 1),
                          Value::signed64(-(std::int64_t{1} << 53) - 1),
                          Value::fixed(one),
                          Value::boolean(false),
                          Value::variable(bad_utf8),
                          Value::fixed(ff_then_zeros),
                          Value::fixed(std::span<const std::uint8_t>(fb)),
                          Value::variable("text"),
                          Value::fixed(ones)};
  const JsonValue more = round(beyond);
  EXPECT_EQ(*wire::json_member(more, "u")->as_string(), "0x0100000000002000");
  EXPECT_EQ(*wire::json_member(more, "i")->as_string(), "0xffffffffffffdfff");
  EXPECT_EQ(*wire::json_member(more, "s")->as_number(), 1.0);
  EXPECT_EQ(*wire::json_member(more, "flag")->as_bool(), false);
  // Text that is not valid UTF-8 falls back to hex. Fixed text starting with FF keeps all 8 bytes,
  // zeros included. Bytes fields are hex even when they hold readable text.
  EXPECT_EQ(*wire::json_member(more, "t")->as_string(), "0xfffe");
  EXPECT_EQ(*wire::json_member(more, "ft")->as_string(), "0xff00000000000000");
  EXPECT_EQ(*wire::json_member(more, "raw")->as_string(), "0x74657874");
  EXPECT_EQ(*wire::json_member(more, "big")->as_string(), "0x" + std::string(32, '1'));
}

TEST_F(QrmRowJson, RowsComeBackAsTheSameCells) {
  const std::string long_text = "a text long enough for the heap";
  const std::uint8_t fb[] = {0x00, 0x7F};
  // These values cover both the number path and the hex path of u and i; for UINT64_MAX, i gets
  // -(2^63-1).
  const std::uint64_t numbers[] = {std::uint64_t{1} << 53, (std::uint64_t{1} << 53) + 1,
                                   UINT64_MAX};
  const std::string small("\x34\x12", 2);
  const std::string xyz("xyz\0\0\0\0\0", 8);
  const std::string wide(16, '\x7E');
  for (std::uint64_t n : numbers) {
    const Value values[] = {Value::number64(n),
                            Value::signed64(-static_cast<std::int64_t>(n >> 1)),
                            Value::fixed(small),
                            Value::boolean(true),
                            Value::variable(long_text),
                            Value::fixed(xyz),
                            Value::fixed(std::span<const std::uint8_t>(fb)),
                            Value::null(),
                            Value::fixed(wide)};
    const JsonValue json = round(values);
    // The JSON goes out to text and back before values_from_json rebuilds the cells, which are
    // appended as a new row.
    auto back = values_from_json(fields(), *wire::json_parse(wire::json_write(json)));
    ASSERT_TRUE(back.has_value()) << back.error();
    auto table = open_table(path_);
    // The row that round just committed is the last record.
    const std::uint64_t original = table->record_count() - 1;
    auto row = append_row(*writer_, back->values());
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(commit(*writer_).has_value());
    table = open_table(path_);
    // Every cell of the rebuilt row must match the original row's kind and bytes exactly.
    for (std::size_t f = 0; f < fields().size(); ++f) {
      auto a = read_cell(*table, original, f);
      auto b = read_cell(*table, *row, f);
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(a->kind, b->kind) << n << " " << f;
      EXPECT_TRUE(std::ranges::equal(a->bytes, b->bytes)) << n << " field " << f;
    }
  }
}

TEST_F(QrmRowJson, ValuesFromJsonRules) {
  // Converts one JSON object and returns the bytes of the cell at the given field index.
  auto field_bytes = [&](std::string_view json, std::size_t field) {
    auto row = values_from_json(fields(), parse(json));
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error());
    const auto bytes = row->values()[field].bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  // Fractions are cut toward zero: 3.7 becomes 3 and -3.7 becomes -3, which is FD FF ... FF in
  // little-endian two's complement.
  EXPECT_EQ(field_bytes(R"({"i":3.7})", 1), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(field_bytes(R"({"i":-1})", 1), std::string(8, '\xFF'));
  EXPECT_EQ(field_bytes(R"({"i":-3.7})", 1), std::string("\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(field_bytes(R"({"s":1e300})", 2), std::string("\xFF\xFF", 2));  // saturated, low bytes
  // Hex digits are read in either case. Fixed text longer than its width is cut to 8 bytes, and
  // shorter text is padded with zero bytes.
  EXPECT_EQ(field_bytes(R"({"fb":"0xAbcD"})", 6), std::string("\xAB\xCD", 2));
  EXPECT_EQ(field_bytes(R"({"ft":"a string longer than eight"})", 5), "a string");
  EXPECT_EQ(field_bytes(R"({"ft":"ab"})", 5), std::string("ab\0\0\0\0\0\0", 8));
  // true becomes the single byte 01, and false in a 2-byte fixed field becomes two zero bytes.
  EXPECT_EQ(field_bytes(R"({"flag":true})", 3), "\x01");
  EXPECT_EQ(field_bytes(R"({"fb":false})", 6), std::string("\0\0", 2));
  EXPECT_EQ(field_bytes(R"({"t":"0xab"})", 4), "0xab");  // TEXT takes the string itself

  // A field missing from the object comes back as a null value.
  auto row = values_from_json(fields(), parse(R"({"u":5})"));
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->values()[4].is_null());  // missing
  EXPECT_EQ(row->values()[4].kind(), Value::Kind::kNull);

  struct Refusal {
    const char* json;
    const char* message;
  };
  // Refused inputs include an odd number of hex digits, a wrong byte count, non-hex text, numbers
  // for fields that are not integers, and arrays or objects as cells.
  const Refusal refusals[] = {
      {R"({"fb":"0xABC"})", "fb: expected 0x-hex for a fixed field"},
      {R"({"fb":"0xABCD0000"})", "fb: 4 bytes for a 2-byte field"},
      {R"({"fb":"zz"})", "fb: expected 0x-hex for a fixed field"},
      {R"({"fb":12})", "fb: a number for a non-integer field"},
      {R"({"t":5})", "t: a number for a non-integer field"},
      {R"({"u":[1]})", "u: unsupported cell shape"},
      {R"({"raw":{}})", "raw: unsupported cell shape"},
  };
  for (const Refusal& r : refusals) {
    auto refused = values_from_json(fields(), parse(r.json));
    ASSERT_FALSE(refused.has_value()) << r.json;
    // The error text must match word for word, including the field name in front.
    EXPECT_EQ(refused.error(), r.message);
  }
}

}  // namespace
}  // namespace qrm
