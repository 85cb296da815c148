// The tables of the chassis kill tests, shared by the test and the child process it kills: a
// narrow table of kRows rows (every seventh tombstoned) and the wide layout it is superseded by,
// its columns in another order and one more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chassis/tables.h"

namespace chassis::testing {

inline constexpr std::uint64_t kKillRows = 4000;
inline constexpr std::string_view kKillWhat = "wide";

inline std::vector<qrm::FieldSpec> narrow_fields() { return {text_field("name"), i64_field("n")}; }
inline std::vector<qrm::FieldSpec> wide_fields() {
  return {i64_field("n"), text_field("note", true), text_field("name")};
}
inline std::string kill_row_name(std::uint64_t n) { return "row-" + std::to_string(n); }
inline bool kill_row_dead(std::uint64_t n) { return n % 7 == 3; }

}  // namespace chassis::testing
