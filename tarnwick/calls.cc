// Placing calls.
#include "tarnwick/phone.h"
#include "tarnwick/phone_rows.h"

namespace tarnwick {

// Refuses a call that names no caller, else appends a row for `to` to the calls table and answers
// the number rows::append_numbered gives it.
std::expected<std::uint64_t, std::string> place_call(const PhoneTables& tables, const Bcid& to,
                                                     std::string_view from, std::string_view body,
                                                     std::int64_t placed_at) {
  // An empty caller or the literal "anon" gets kCallNeedsCaller before anything is written.
  if (from.empty() || from == "anon") return std::unexpected(std::string(kCallNeedsCaller));
  return rows::append_numbered(tables.calls, to, from, body, placed_at);
}

}  // namespace tarnwick
