// The companion tables' schemas and their creation beside the directory.
#include <array>

#include "chassis/tables.h"
#include "tarnwick/phone.h"
#include "tarnwick/phone_schema.h"

namespace tarnwick {

// Column order here fixes the positions inbox.cc reads by index (seq 0 through sent_at 4).
std::vector<qrm::FieldSpec> inbox_fields() {
  return {chassis::u64_field("seq"), chassis::fixed_bytes_field("to", 16),
          chassis::text_field("from"), chassis::text_field("body"),
          chassis::timestamp_field("sent_at")};
}
// Order must match the cursor_column positions and the (line, read_seq, at) values
// advance_read_cursor appends.
std::vector<qrm::FieldSpec> cursor_fields() {
  return {chassis::fixed_bytes_field("line", 16), chassis::u64_field("read_seq"),
          chassis::timestamp_field("at")};
}
std::vector<qrm::FieldSpec> subscription_fields() {
  return {chassis::fixed_bytes_field("owner", 16), chassis::text_field("source")};
}
std::vector<qrm::FieldSpec> delegation_fields() {
  return {chassis::fixed_bytes_field("user", 16), chassis::fixed_bytes_field("agent", 16),
          chassis::bool_field("inherit")};
}
std::vector<qrm::FieldSpec> mute_fields() {
  return {chassis::fixed_bytes_field("agent", 16), chassis::text_field("source")};
}
// Same layout as the inbox so that append_numbered, which writes (seq, to, from, body, at) by
// position, can fill both tables.
std::vector<qrm::FieldSpec> call_fields() {
  return {chassis::u64_field("seq"), chassis::fixed_bytes_field("to", 16),
          chassis::text_field("from"), chassis::text_field("body"),
          chassis::timestamp_field("placed_at")};
}
std::vector<qrm::FieldSpec> pickup_fields() {
  return {chassis::u64_field("seq"), chassis::text_field("by"),
          chassis::timestamp_field("picked_up_at")};
}
std::vector<qrm::FieldSpec> app_fields() {
  return {chassis::fixed_bytes_field("owner", 16), chassis::text_field("app"),
          chassis::text_field("command")};
}

// Aggregate initialisation fills PhoneTables in member order, so each suffix must sit at its
// member's position.
PhoneTables phone_tables_beside(const Directory& directory) {
  const std::string& d = directory.path;
  return PhoneTables{companion_path(d, "-inbox.qrm"), companion_path(d, "-cursors.qrm"),
                     companion_path(d, "-subs.qrm"),  companion_path(d, "-deleg.qrm"),
                     companion_path(d, "-mutes.qrm"), companion_path(d, "-apps.qrm"),
                     companion_path(d, "-calls.qrm"), companion_path(d, "-pickups.qrm")};
}

std::expected<PhoneTables, std::string> open_phone_tables(const Directory& directory) {
  PhoneTables tables = phone_tables_beside(directory);
  // Pairs each path inside the returned tables with its schema so that one loop creates all eight.
  const std::array<std::pair<const std::string*, std::vector<qrm::FieldSpec>>, 8> wanted = {{
      {&tables.inbox, inbox_fields()},
      {&tables.cursors, cursor_fields()},
      {&tables.subs, subscription_fields()},
      {&tables.deleg, delegation_fields()},
      {&tables.mutes, mute_fields()},
      {&tables.apps, app_fields()},
      {&tables.calls, call_fields()},
      {&tables.pickups, pickup_fields()},
  }};
  for (const auto& [path, fields] : wanted) {
    // ensure_table leaves an existing file as it is. The first failure returns at once, leaving
    // any tables already created in place.
    auto made = chassis::ensure_table(*path, fields, kPhoneTableRows);
    if (!made) return std::unexpected(made.error());
  }
  // Returned only after every table exists, so callers can open any of them.
  return tables;
}

}  // namespace tarnwick
