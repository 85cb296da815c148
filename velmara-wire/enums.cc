/*
 * Converts between each enumeration and its lower-case word by position in a table: the word at
 * index N names the enumerator whose underlying integer is N. Parsing returns the matching index
 * cast to the enum, and naming indexes the table by the enum's integer. Each table's order must
 * therefore match the enumerator order in the header.
 */
#include "velmara-wire/enums.h"

#include <array>

namespace velmara {
namespace {

// Must list the words in the order kGuest through kCash. Reordering either side changes both what
// parse_plan returns and what plan_name writes.
constexpr std::array<std::string_view, 7> kPlanNames = {"guest",  "tarnwick", "cell", "fleet",
                                                        "client", "user",     "cash"};
constexpr std::array<std::string_view, 3> kRoleNames = {"authority", "spoke", "hub"};
constexpr std::array<std::string_view, 3> kScopeNames = {"space", "our", "my"};

// Scans the table and compares bytes exactly, so matching is case-sensitive: parse_role("Hub")
// fails. The failure message joins the words with '|' in table order.
template <typename E, std::size_t N>
std::expected<E, std::string> parse_word(const std::array<std::string_view, N>& names,
                                         std::string_view what, std::string_view value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == value) return static_cast<E>(i);
  }
  std::string expected_list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) expected_list += '|';
    expected_list += names[i];
  }
  return std::unexpected("unknown " + std::string(what) + " '" + std::string(value) +
                         "'; expected " + expected_list);
}

}  // namespace

std::expected<Plan, std::string> parse_plan(std::string_view value) {
  return parse_word<Plan>(kPlanNames, "plan", value);
}
std::expected<Role, std::string> parse_role(std::string_view value) {
  return parse_word<Role>(kRoleNames, "role", value);
}
std::expected<Scope, std::string> parse_scope(std::string_view value) {
  return parse_word<Scope>(kScopeNames, "scope", value);
}

// The argument must be one of the declared enumerators, because its integer indexes the table
// directly.
std::string_view plan_name(Plan plan) { return kPlanNames[static_cast<std::size_t>(plan)]; }
std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }
std::string_view scope_name(Scope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

}  // namespace velmara
