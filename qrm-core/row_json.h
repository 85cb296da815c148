// Rows as JSON, and values from JSON: the form in which rows leave the store (tool results,
// replication) and come back (replication pulls).
//
// row_json never fails: a null cell, or one read_cell refuses, is JSON null. Integers whose
// magnitude is at most 2^53 are numbers; bytes that are not the text itself are "0x" and two
// lowercase hex digits per stored byte. values_from_json is its reverse; a row it refuses is
// reported with the application's text ("{field}: ..."). Pure functions; callable from any
// thread on distinct arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "wire/json.h"

namespace qrm {

// An object with one member per field, in schema order, keyed by the field name. Does not
// check the row's state or checksum (check_row does).
wire::JsonValue row_json(const Table& table, std::uint64_t row);

// Values converted from JSON, ready for append_row. The values point into the row's own
// storage, so a JsonRow is moved, never copied, and must outlive the append.
class JsonRow {
 public:
  JsonRow() = default;
  JsonRow(JsonRow&&) noexcept = default;
  JsonRow& operator=(JsonRow&&) noexcept = default;
  JsonRow(const JsonRow&) = delete;
  JsonRow& operator=(const JsonRow&) = delete;

  std::span<const Value> values() const { return values_; }

 private:
  friend std::expected<JsonRow, std::string> values_from_json(std::span<const Field> fields,
                                                              const wire::JsonValue& object);
  std::vector<std::uint8_t> storage_;
  std::vector<Value> values_;
};

// One value per field, taken from the member with the field's name: missing or null is null;
// true/false a fixed value of the field's width; a number (integer fields only) its lowest
// width bytes of the number as a 128-bit integer; a string the bytes of a TEXT or BYTES value,
// or for other fields "0x" hex of exactly the field's width (FIXED_TEXT also takes plain text,
// cut or zero-filled to its width).
[[nodiscard]] std::expected<JsonRow, std::string> values_from_json(std::span<const Field> fields,
                                                                   const wire::JsonValue& object);

// The bytes of a string in the "0x" form row_json writes: "0x" and an even number of hex
// digits (either case); nullopt for any other string.
std::optional<std::vector<std::uint8_t>> bytes_of_hex_form(std::string_view text);

}  // namespace qrm
