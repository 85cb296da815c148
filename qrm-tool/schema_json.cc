// Schemas as JSON, and the commands that print one (schema) and make a table from one (create).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/file.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/layout.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "qrm-tool/qrm_tool.h"
#include "wire/json.h"
#include "wire/text.h"

namespace qrm_tool {
namespace {

// Far above the longest schema (1024 fields of a few dozen bytes each), so that a wrong file
// given as a schema is refused before it is read whole.
constexpr std::uint64_t kMaxSchemaBytes = std::uint64_t{1} << 20;

// The six keys a field object may carry. spec_of refuses any other key before it reads a value, so
// a misspelt key fails instead of being quietly ignored.
constexpr std::string_view kKeys[] = {"name", "type", "len", "scale", "hint", "nullable"};

// Only the three type classes named here can make a table. type_of applies this test to numeric
// tags only; a tag reached by its registry name skips it.
bool creatable(std::uint8_t type_tag) {
  const qrm::TypeClass c = qrm::type_info(type_tag).type_class;
  return c == qrm::TypeClass::kFixed || c == qrm::TypeClass::kFixedLength ||
         c == qrm::TypeClass::kVariable;
}

// Joins every name the registry gives across tags 0 to 255, skipping tags without a name. The
// result goes into the unknown-type message. The counter is unsigned rather than uint8_t because a
// uint8_t would wrap and never reach 256.
std::string type_names() {
  std::string out;
  for (unsigned t = 0; t < 256; ++t) {
    const std::string_view name = qrm::type_name(static_cast<std::uint8_t>(t));
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// A JSON number that is a whole number from 0 to max.
std::optional<std::uint64_t> whole_number(const wire::JsonValue& value, std::uint64_t max) {
  // Every bad case is refused before the cast, because casting NaN, an infinity, a negative or an
  // oversized double to uint64_t is undefined. For example, 3.0 gives 3, while 3.5, -1 and 1e300
  // (finite but above max) give nullopt.
  const std::optional<double> n = value.as_number();
  if (!n || !std::isfinite(*n) || *n < 0 || *n != std::floor(*n) || *n > static_cast<double>(max)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*n);
}

// A JSON string must be a registry name. A JSON number must be a whole tag from 0 to 255 of a
// creatable class. Any other JSON kind (bool, null, array, object) gets the final message.
std::expected<std::uint8_t, std::string> type_of(const wire::JsonValue& value) {
  if (const std::string* name = value.as_string()) {
    if (auto type_tag = qrm::type_tag_named(*name)) return *type_tag;
    return std::unexpected("unknown type " + wire::quote_json_text(*name) + " (the types are " +
                           type_names() + ", or the number of a tag the store knows)");
  }
  // A number outside 0..255, such as 300, or a fraction fails here and falls through to the "must
  // be a type name" message rather than the tag message.
  if (auto type_tag = whole_number(value, 255)) {
    if (creatable(static_cast<std::uint8_t>(*type_tag)))
      return static_cast<std::uint8_t>(*type_tag);
    return std::unexpected("type " + std::to_string(*type_tag) +
                           " is a reserved, extension or unknown tag; a table cannot be made "
                           "with it");
  }
  return std::unexpected("\"type\" must be a type name such as \"TEXT\"");
}

// One field specification; the message does not yet say which field it is about.
std::expected<qrm::FieldSpec, std::string> spec_of(const wire::JsonValue& element) {
  const wire::JsonObject* object = element.as_object();
  if (object == nullptr) return std::unexpected("not a JSON object");
  // Each key is compared with the keys before it. An unknown key returns at once and a repeat
  // returns at its second appearance, so this loop never sees more than seven keys.
  for (std::size_t i = 0; i < object->size(); ++i) {
    const std::string& key = (*object)[i].first;
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return std::unexpected("unknown key " + wire::quote_json_text(key) +
                             " (the keys are name, type, len, scale, hint, nullable)");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if ((*object)[j].first == key) {
        return std::unexpected("key " + wire::quote_json_text(key) + " given twice");
      }
    }
  }
  qrm::FieldSpec spec;
  const wire::JsonValue* name = wire::json_member(element, "name");
  if (name == nullptr || name->as_string() == nullptr) {
    return std::unexpected("\"name\" must be a string");
  }
  spec.name = *name->as_string();
  // The bounds count bytes of the UTF-8 string, not characters.
  if (spec.name.empty() || spec.name.size() > qrm::layout::kMaxNameLen) {
    return std::unexpected("a name is 1 to " + std::to_string(qrm::layout::kMaxNameLen) + " bytes");
  }
  const wire::JsonValue* type = wire::json_member(element, "type");
  if (type == nullptr) return std::unexpected("\"type\" is missing");
  auto type_tag = type_of(*type);
  if (!type_tag) return std::unexpected(type_tag.error());
  spec.type_tag = *type_tag;

  // For a fixed-length type, "len" is required and must be at least 1. For the other classes it is
  // optional and 0 is accepted; when it is absent, declared_len keeps the value FieldSpec gives
  // it.
  const bool fixed_length =
      qrm::type_info(spec.type_tag).type_class == qrm::TypeClass::kFixedLength;
  if (const wire::JsonValue* len = wire::json_member(element, "len")) {
    auto n = whole_number(*len, qrm::layout::kMaxStride);
    if (!n || (fixed_length && *n == 0)) {
      return std::unexpected("\"len\" must be a whole number of bytes from " +
                             std::string(fixed_length ? "1" : "0") + " to " +
                             std::to_string(qrm::layout::kMaxStride));
    }
    spec.declared_len = static_cast<std::uint32_t>(*n);
  } else if (fixed_length) {
    return std::unexpected(std::string(qrm::type_name(spec.type_tag)) +
                           " needs \"len\", its width in bytes");
  }
  // An absent "scale" or "hint" leaves the spec's own value, which layout then derives from (see
  // schema_text in the header).
  if (const wire::JsonValue* scale = wire::json_member(element, "scale")) {
    auto n = whole_number(*scale, 255);
    if (!n) return std::unexpected("\"scale\" must be a whole number from 0 to 255");
    spec.scale = static_cast<std::uint8_t>(*n);
  }
  if (const wire::JsonValue* hint = wire::json_member(element, "hint")) {
    auto n = whole_number(*hint, 65535);
    if (!n) return std::unexpected("\"hint\" must be a whole number from 0 to 65535");
    spec.hint = static_cast<std::uint16_t>(*n);
  }
  if (const wire::JsonValue* nullable = wire::json_member(element, "nullable")) {
    const std::optional<bool> b = nullable->as_bool();
    if (!b) return std::unexpected("\"nullable\" must be true or false");
    // Only true sets the nullable flag. Writing false behaves the same as omitting the key.
    if (*b) spec.field_flags |= qrm::layout::entry::kFlagNullable;
  }
  return spec;
}

// Gives, for example, field 2 ("price") when the element has a string name, and just field 2
// otherwise, so a message still names the position when the name itself is at fault.
std::string field_label(std::size_t position, const wire::JsonValue& element) {
  std::string out = "field " + std::to_string(position);
  const wire::JsonValue* name = wire::json_member(element, "name");
  if (name != nullptr && name->as_string() != nullptr) {
    out += " (" + wire::quote_json_text(*name->as_string()) + ")";
  }
  return out;
}

}  // namespace

std::expected<std::vector<qrm::FieldSpec>, std::string> field_specs_from_json(
    std::string_view text) {
  auto parsed = wire::json_parse(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const wire::JsonArray* array = parsed->as_array();
  if (array == nullptr) return std::unexpected("not a JSON array of fields");
  // The count is checked before any field is read, so an empty array or an oversized one is
  // refused together with its size.
  if (array->empty() || array->size() > qrm::layout::kMaxFieldCount) {
    return std::unexpected("a table has 1 to " + std::to_string(qrm::layout::kMaxFieldCount) +
                           " fields, not " + std::to_string(array->size()));
  }
  std::vector<qrm::FieldSpec> specs;
  specs.reserve(array->size());
  // The store refuses names that are equal once lower-cased (QRM_E_UTF8, naming no field).
  std::unordered_map<std::string, std::size_t> folded_names;
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto spec = spec_of((*array)[i]);
    if (!spec) return std::unexpected(field_label(i, (*array)[i]) + ": " + spec.error());
    // Maps each lower-cased name to the position of its first field. When emplace reports the key
    // already present, at->second is that earlier position. specs already holds that field, since
    // fields are pushed in order, so its original spelling can be quoted. For example, "Id" at 0
    // and "ID" at 3 give: field 3 ("ID"): the same name as field 0 ("Id") when letter case is
    // ignored.
    const auto [at, fresh] = folded_names.emplace(wire::to_lower(spec->name), i);
    if (!fresh) {
      return std::unexpected(
          field_label(i, (*array)[i]) + ": the same name as field " + std::to_string(at->second) +
          " (" + wire::quote_json_text(specs[at->second].name) + ") when letter case is ignored");
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// Each field becomes one object on its own line. len is left out when 0, scale when it equals the
// type's default, hint when 0, and nullable when false; each of these is the value create derives
// when the key is absent. A tag with no registry name is written as its number.
std::string schema_text(std::span<const qrm::Field> fields) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const qrm::Field& f = fields[i];
    wire::JsonValue object = wire::JsonValue::object();
    object.add("name", f.name);
    const std::string_view name = qrm::type_name(f.type_tag);
    object.add("type", name.empty() ? wire::JsonValue(static_cast<int>(f.type_tag))
                                    : wire::JsonValue(name));
    if (f.declared_len != 0) object.add("len", static_cast<std::uint64_t>(f.declared_len));
    if (f.scale != qrm::type_info(f.type_tag).default_scale) {
      object.add("scale", static_cast<int>(f.scale));
    }
    if (f.hint != 0) object.add("hint", static_cast<int>(f.hint));
    if (f.nullable()) object.add("nullable", true);
    // Every object but the last ends with a comma, so the output stays a valid JSON array.
    out += "  " + wire::json_write(object) + (i + 1 < fields.size() ? ",\n" : "\n");
  }
  out += "]\n";
  return out;
}

int schema(const std::string& path) {
  // The recorded I/O cause is cleared first, so a QRM_E_IO that refuse prints carries the OS cause
  // from this open.
  qrm::clear_io_cause();
  // Mapped: only the head is read, however large the table.
  auto table = qrm::open_mapped(path);
  if (!table) return refuse(path, table.error());
  std::fputs(schema_text(table->fields()).c_str(), stdout);
  return kOk;
}

// The steps run in order: read the schema (capped at kMaxSchemaBytes), check the fields, lay them
// out, check the size, check the path, and create. Only the last step touches FILE, so every
// schema fault is reported even when FILE exists.
int create(const std::string& path, const std::string& schema_path, std::uint64_t row_capacity) {
  auto text = platform::read_text_file(schema_path, kMaxSchemaBytes);
  if (!text) return fail(schema_path + ": " + text.error().message);
  auto specs = field_specs_from_json(*text);
  if (!specs) return fail(schema_path + ": " + specs.error());
  auto layout = qrm::layout_fields(*specs);
  // A record too wide for kMaxStride gets its own message giving the limit in MiB. Every other
  // layout error goes through refuse with its QRM_E_ name.
  if (!layout && layout.error() == qrm::Code::kRecordLen) {
    return fail(schema_path + ": the fields need more than the " +
                std::to_string(qrm::layout::kMaxStride >> 20) + " MiB a record may hold");
  }
  if (!layout) return refuse(schema_path, layout.error());
  // The rows reserved before the heap make up the file at once; no reader takes a table
  // larger than kMaxTableBytes.
  if (qrm::schema_has_heap(layout->fields) && row_capacity > qrm::kMaxTableBytes / layout->stride) {
    return fail("--rows " + std::to_string(row_capacity) + " of " + std::to_string(layout->stride) +
                " bytes each pass the " + std::to_string(qrm::kMaxTableBytes >> 30) +
                " GiB a table may hold");
  }
  if (platform::path_exists(path)) return fail(path + ": exists; create never replaces a file");
  // Cleared again right before create_table, so a QRM_E_IO cause comes from this call and not from
  // the earlier steps.
  qrm::clear_io_cause();
  auto writer = qrm::create_table(path, *specs, row_capacity);
  if (!writer) return refuse(path, writer.error());
  // The stride printed is the one layout_fields computed from the same specs that create_table
  // received.
  std::printf("created %s: %zu field%s, stride %u\n", path.c_str(), specs->size(),
              specs->size() == 1 ? "" : "s", layout->stride);
  return kOk;
}

}  // namespace qrm_tool
