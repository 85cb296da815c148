// The three enumerations the wire library parses: plan, role and scope. Only the exact
// lower-case words are accepted; anything else fails with a fixed message naming the value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmara {

enum class Plan : std::uint8_t { kGuest, kTarnwick, kCell, kFleet, kClient, kUser, kCash };
enum class Role : std::uint8_t { kAuthority, kSpoke, kHub };
enum class Scope : std::uint8_t { kSpace, kOur, kMy };

// "unknown plan '{value}'; expected guest|tarnwick|cell|fleet|client|user|cash"
[[nodiscard]] std::expected<Plan, std::string> parse_plan(std::string_view value);
// "unknown role '{value}'; expected authority|spoke|hub"
[[nodiscard]] std::expected<Role, std::string> parse_role(std::string_view value);
// "unknown scope '{value}'; expected space|our|my"
[[nodiscard]] std::expected<Scope, std::string> parse_scope(std::string_view value);

std::string_view plan_name(Plan plan);
std::string_view role_name(Role role);
std::string_view scope_name(Scope scope);

}  // namespace velmara
