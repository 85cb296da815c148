/*
 * Converts rows between stored cells and JSON. row_json reads each field with read_cell and maps
 * the cell through cell_json. values_from_json runs convert on each field, which appends the
 * value's bytes to one shared storage vector and records the offset, size and shape. Values are
 * made only after every field is converted, because spans taken earlier would dangle when the
 * storage grows.
 */
#include "qrm-core/row_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qrm-core/types.h"
#include "wire/text.h"

namespace qrm {
namespace {

// Every integer whose magnitude is at most 2^53 has an exact double.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t{1} << 53;

std::string hex_of(std::span<const std::uint8_t> bytes) { return "0x" + wire::hex_lower(bytes); }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

wire::JsonValue integer_json(std::span<const std::uint8_t> cell, IntegerReading reading) {
  std::uint64_t raw = 0;
  // Narrow signed cells are sign-extended from their top byte. For example, a 2-byte cell FF FF
  // gives raw 0xFFFF, and the OR makes it -1.
  std::memcpy(&raw, cell.data(), std::min<std::size_t>(cell.size(), 8));
  if (reading == IntegerReading::kSigned && cell.size() < 8 &&
      (cell[cell.size() - 1] & 0x80) != 0) {
    raw |= ~std::uint64_t{0} << (8 * cell.size());  // sign-extend
  }
  if (reading == IntegerReading::kSigned) {
    const auto value = static_cast<std::int64_t>(raw);
    // Computing 0 - raw in unsigned arithmetic gives the magnitude of INT64_MIN without signed
    // overflow; too large a magnitude falls through to hex.
    const std::uint64_t magnitude = value < 0 ? 0 - raw : raw;
    if (magnitude <= kExactDoubleLimit) return wire::JsonValue(static_cast<double>(value));
  } else if (raw <= kExactDoubleLimit) {
    return wire::JsonValue(static_cast<double>(raw));
  }
  return wire::JsonValue(hex_of(cell));
}

wire::JsonValue cell_json(const Field& field, const Cell& cell) {
  if (cell.is_null()) return wire::JsonValue();
  const TypeInfo info = type_info(field.type_tag);
  // Only a byte equal to 1 reads as true.
  if (field.type_tag == tag::kBool) return wire::JsonValue(cell.bytes[0] == 1);
  // An integer cell whose size differs from its type's width is shown as hex.
  if (info.integer != IntegerReading::kNotInteger && cell.bytes.size() == info.width) {
    return integer_json(cell.bytes, info.integer);
  }
  if (field.type_tag == tag::kText && wire::is_valid_utf8(as_text(cell.bytes))) {
    return wire::JsonValue(as_text(cell.bytes));
  }
  // FIXED_TEXT is cut at its first NUL, so "ab\0\0" becomes "ab". Text that is not valid UTF-8
  // falls through to hex.
  if (field.type_tag == tag::kFixedText) {
    const auto nul = std::find(cell.bytes.begin(), cell.bytes.end(), std::uint8_t{0});
    const std::string_view text = as_text(cell.bytes.first(nul - cell.bytes.begin()));
    if (wire::is_valid_utf8(text)) return wire::JsonValue(text);
  }
  return wire::JsonValue(hex_of(cell.bytes));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Truncated toward zero, saturated at the 128-bit limits, NaN as 0.
__int128 number_to_int128(double number) {
  if (std::isnan(number)) return 0;
  // The bounds are compared before the cast, because converting an out-of-range double to an
  // integer is undefined.
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;  // 2^127
  if (number >= kTwo127) return static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  if (number <= -kTwo127)
    return -static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1) - 1;
  return static_cast<__int128>(std::trunc(number));
}

enum class Shape : std::uint8_t { kNull, kFixed, kVariable };
struct Converted {
  Shape shape = Shape::kNull;
  std::size_t at = 0;  // in storage
  std::size_t size = 0;
};

std::expected<Converted, std::string> convert(const Field& field, const wire::JsonValue* member,
                                              std::vector<std::uint8_t>& storage) {
  const bool variable = is_variable_type(field.type_tag);
  // out is preset as a fixed value at the current end of storage. fixed_bytes appends the bytes,
  // then resize zero-fills, or cuts, them to exactly the field's width.
  Converted out{Shape::kFixed, storage.size(), field.width};
  auto fixed_bytes = [&](std::span<const std::uint8_t> bytes) {
    storage.insert(storage.end(), bytes.begin(), bytes.end());
    storage.resize(out.at + field.width, 0);
  };
  // Null is decided before storage is touched, so a null member adds no bytes.
  if (member == nullptr || member->is_null()) return Converted{};
  switch (member->kind()) {
    case wire::JsonKind::kBool: {
      if (variable) return std::unexpected(field.name + ": unsupported cell shape");
      const std::uint8_t b = *member->as_bool() ? 1 : 0;
      // The byte 1 or 0 is zero-filled to the field's width; a zero-width field stores nothing.
      fixed_bytes(std::span<const std::uint8_t>(&b, field.width == 0 ? 0 : 1));
      return out;
    }
    case wire::JsonKind::kNumber: {
      if (!is_integer_type(field.type_tag)) {
        return std::unexpected(field.name + ": a number for a non-integer field");
      }
      const auto n = static_cast<unsigned __int128>(number_to_int128(*member->as_number()));
      std::uint8_t le[16];
      // The 128-bit two's complement is written little-endian, and its lowest width bytes are
      // kept. For example, -1 in 4 bytes is FF FF FF FF, and 300 in 1 byte is 0x2C.
      for (int i = 0; i < 16; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
      fixed_bytes(std::span<const std::uint8_t>(le, std::min<std::size_t>(16, field.width)));
      return out;
    }
    case wire::JsonKind::kString: {
      const std::string& text = *member->as_string();
      const auto bytes = std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      // Variable fields take the string's bytes as they are, so "0x41" sent to a variable field
      // stays those 4 characters.
      if (variable) {
        storage.insert(storage.end(), bytes.begin(), bytes.end());
        return Converted{Shape::kVariable, out.at, bytes.size()};
      }
      // Hex must match the width exactly. Only FIXED_TEXT then accepts plain text, cut or
      // zero-filled to its width.
      if (auto hex = bytes_of_hex_form(text)) {
        if (hex->size() != field.width) {
          return std::unexpected(field.name + ": " + std::to_string(hex->size()) + " bytes for a " +
                                 std::to_string(field.width) + "-byte field");
        }
        fixed_bytes(*hex);
        return out;
      }
      if (field.type_tag != tag::kFixedText) {
        return std::unexpected(field.name + ": expected 0x-hex for a fixed field");
      }
      fixed_bytes(bytes.first(std::min<std::size_t>(bytes.size(), field.width)));
      return out;
    }
    default:
      return std::unexpected(field.name + ": unsupported cell shape");
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> bytes_of_hex_form(std::string_view text) {
  // The even-length check keeps text[i + 1] in range. Only a lowercase 'x' is accepted, and "0x"
  // alone yields an empty vector. For example, "0x0aFF" gives {0x0a, 0xff}.
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x' || text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

wire::JsonValue row_json(const Table& table, std::uint64_t row) {
  wire::JsonValue object = wire::JsonValue::object();
  const auto fields = table.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto cell = read_cell(table, row, i);
    // A cell that read_cell refuses becomes JSON null, so the object is always complete.
    object.add(fields[i].name, cell ? cell_json(fields[i], *cell) : wire::JsonValue());
  }
  return object;
}

std::expected<JsonRow, std::string> values_from_json(std::span<const Field> fields,
                                                     const wire::JsonValue& object) {
  JsonRow row;
  std::vector<Converted> converted;
  converted.reserve(fields.size());
  for (const Field& field : fields) {
    auto value = convert(field, wire::json_member(object, field.name), row.storage_);
    // The first field that fails ends the conversion with its message.
    if (!value) return std::unexpected(value.error());
    converted.push_back(*value);
  }
  // Values are made only once the storage has stopped moving.
  row.values_.reserve(fields.size());
  for (const Converted& c : converted) {
    const std::span<const std::uint8_t> bytes(row.storage_.data() + c.at, c.size);
    switch (c.shape) {
      case Shape::kNull:
        row.values_.push_back(Value::null());
        break;
      case Shape::kFixed:
        row.values_.push_back(Value::fixed(bytes));
        break;
      case Shape::kVariable:
        row.values_.push_back(Value::variable(bytes));
        break;
    }
  }
  return row;
}

}  // namespace qrm
