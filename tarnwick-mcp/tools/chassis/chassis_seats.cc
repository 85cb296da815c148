// chassis_seats: the census of this chassis's seats, from the chassis program harrow.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/environment.h"
#include "chassis/run_program.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/chassis/chassis_tools.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr double kCensusTimeoutS = 60;
constexpr std::string_view kSeatsPrefix = "seats ";
constexpr std::string_view kFindingsPrefix = "seat-findings ";

struct Census {
  std::uint64_t bodies = 0;
  std::string seat_lines;
  std::vector<std::string> findings;
};

// A member as text: a string as it stands, a missing member or null as nothing, any other
// value as its JSON text.
std::string member_text(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(object, key);
  if (value == nullptr || value->is_null()) return {};
  const std::string* text = value->as_string();
  return text != nullptr ? *text : wire::json_write(*value);
}

// A whole number (fractions cut toward zero); 0 when missing, not a number or out of range.
std::int64_t member_whole(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* value = wire::json_member(object, key);
  const std::optional<double> number = value != nullptr ? value->as_number() : std::nullopt;
  if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(*number);
}

// Every object that parses from a '{' of the line to the line's end. An object nested in
// another one is found again on its own (a '{' inside a member starts one more parse).
template <class Visit>
void for_each_object(std::string_view line, Visit&& visit) {
  for (std::size_t at = line.find('{'); at != std::string_view::npos; at = line.find('{', at + 1)) {
    auto value = wire::json_parse(line.substr(at));
    if (value && value->as_object() != nullptr) visit(*value);
  }
}

Census read_census(std::string_view out) {
  Census census;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with(kSeatsPrefix)) {
      ++census.bodies;
      for_each_object(line, [&](const wire::JsonValue& seat) {
        census.seat_lines += wire::pad_right(member_text(seat, "kind"), 10) + " " +
                             wire::pad_right(member_text(seat, "name"), 22) + " pid " +
                             wire::pad_right(std::to_string(member_whole(seat, "pid")), 7) +
                             " host " + wire::pad_right(member_text(seat, "host"), 10) +
                             " daemon " + member_text(seat, "daemon") + "\n";
      });
    } else if (line.starts_with(kFindingsPrefix)) {
      for_each_object(line, [&](const wire::JsonValue& finding) {
        census.findings.push_back(wire::to_upper(member_text(finding, "severity")) + " " +
                                  member_text(finding, "class") + ": " +
                                  member_text(finding, "detail"));
      });
    }
  }
  return census;
}

}  // namespace

HandlerResult chassis_seats_tool(const ToolCall&) {
  const std::string args[] = {"seats"};
  auto run = [&] {
    OutsideDoor wait;
    return chassis::run_program("harrow", args, std::nullopt, {}, kCensusTimeoutS);
  }();
  if (!run) return std::unexpected(failed(std::move(run.error())));
  if (run->exit_code != 0) {
    return std::unexpected(failed(std::string(wire::trim(wire::utf8_with_replacement(run->err)))));
  }

  Census census = read_census(run->out);
  CardAnswer card;
  card.body = std::move(census.seat_lines);
  for (const std::string& finding : census.findings) card.body += "! " + finding + "\n";
  card.what_changed = std::to_string(census.bodies) + " bodies" + std::string(kSeparator) +
                      std::to_string(census.findings.size()) + " findings";
  card.title = "RECENSEMENT";
  card.heading = card.title + std::string(kSeparator) + chassis::chassis_name() +
                 std::string(kSeparator) + card.what_changed;
  return card;
}

}  // namespace tarnwick_mcp
