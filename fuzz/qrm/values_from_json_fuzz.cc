// Rows coming back as JSON (replication pulls, qrm append): any text, parsed and converted
// against a schema holding every kind of cell, must be refused with a message or give exactly
// one value per field, each of a length its field can hold, without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qrm-core/layout.h"
#include "qrm-core/row_json.h"
#include "qrm-core/schema.h"
#include "qrm-core/types.h"
#include "wire/json.h"

namespace {

std::vector<qrm::Field> every_kind() {
  using namespace qrm::tag;
  const struct {
    const char* name;
    std::uint8_t tag;
    std::uint32_t len;
  } kinds[] = {
      {"b", kBool, 0},         {"u8", kU8, 0},        {"u16", kU16, 0},       {"u32", kU32, 0},
      {"u64", kU64, 0},        {"u128", kU128, 0},    {"i8", kI8, 0},         {"i16", kI16, 0},
      {"i32", kI32, 0},        {"i64", kI64, 0},      {"i128", kI128, 0},     {"t", kTime64, 0},
      {"ts", kTimestamp64, 0}, {"ft", kFixedText, 5}, {"fb", kFixedBytes, 3}, {"text", kText, 0},
      {"bytes", kBytes, 0},
  };
  std::vector<qrm::FieldSpec> specs;
  for (const auto& kind : kinds) {
    qrm::FieldSpec spec;
    spec.name = kind.name;
    spec.type_tag = kind.tag;
    spec.declared_len = kind.len;
    spec.field_flags = qrm::layout::entry::kFlagNullable;
    specs.push_back(spec);
  }
  auto laid = qrm::layout_fields(specs);
  if (!laid) std::abort();
  return laid->fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<qrm::Field> fields = every_kind();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qrm::bytes_of_hex_form(text);
  auto parsed = wire::json_parse(text);
  if (!parsed) return 0;
  auto row = qrm::values_from_json(fields, *parsed);
  if (!row) {
    if (row.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (row->values().size() != fields.size()) std::abort();
  return 0;
}
