// fleet_show: the fleet's reachability as this chassis sees it, from reachability.qrm.
#include <cstdint>
#include <map>
#include <string>

#include "chassis/environment.h"
#include "chassis/table_rows.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tools/chassis/chassis_tools.h"
#include "velmara-wire/refusal.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kTable = "reachability.qrm";

// The newest row of one surface.
struct Newest {
  std::int64_t at = 0;
  std::string lane;
  std::string status;
  std::string detail;
};

// The first eight bytes of the cell, little-endian (a shorter cell as if padded with zeros);
// 0 for a null cell or an absent column.
std::int64_t at_of(const chassis::RowReader& row, chassis::RowReader::Position at) {
  const std::optional<std::string_view> cell = row.raw(at);
  std::uint64_t value = 0;
  for (std::size_t i = 0; cell && i < 8 && i < cell->size(); ++i) {
    value |= std::uint64_t{static_cast<std::uint8_t>((*cell)[i])} << (8 * i);
  }
  return static_cast<std::int64_t>(value);
}

HandlerError not_this_chassis(std::string detail) {
  return refused(velmara::RefusalClass::kNotThisChassis, std::move(detail));
}

}  // namespace

HandlerResult fleet_show_tool(const ToolCall&) {
  auto table = chassis::read_table(chassis::table_path(kTable));
  if (!table) return std::unexpected(not_this_chassis(std::string(kTable) + " is absent"));
  const auto target = qrm::field_position(*table, "target");
  const auto surface = qrm::field_position(*table, "surface");
  const auto lane = qrm::field_position(*table, "lane");
  const auto status = qrm::field_position(*table, "status");
  const auto detail = qrm::field_position(*table, "detail");
  if (!target || !surface || !lane || !status || !detail) {
    return std::unexpected(not_this_chassis(std::string(kTable) + " shape is unavailable"));
  }
  const auto at = qrm::field_position(*table, "at");

  const std::string here = chassis::chassis_name();
  // Ordered by the surface's bytes (std::string compares as unsigned bytes).
  std::map<std::string, Newest> newest;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    if (!wire::ascii_iequals(row.text(target).value_or(""), here)) return;
    const std::int64_t when = at_of(row, at);
    auto [slot, added] = newest.try_emplace(row.text(surface).value_or(""));
    if (!added && when < slot->second.at) return;  // a later row wins a tie
    slot->second = {when, row.text(lane).value_or(""), row.text(status).value_or(""),
                    row.text(detail).value_or("")};
  });
  if (newest.empty()) {
    return std::unexpected(not_this_chassis("no reachability rows for " + here));
  }

  CardAnswer card;
  std::size_t up = 0;
  for (const auto& [name, row] : newest) {
    if (!card.body.empty()) card.body += "\n";
    card.body += here + "\t" + name + "\t" + row.lane + "\t" + row.status + "\t" + row.detail;
    if (row.status == "up") ++up;
  }
  card.title = "LA FLOTTE";
  card.heading = card.title + std::string(kSeparator) + here + std::string(kSeparator) +
                 std::to_string(up) + " surfaces up";
  card.what_changed = std::to_string(newest.size()) + " surfaces (newest per surface)" +
                      std::string(kSeparator) + std::to_string(up) + " up";
  return card;
}

}  // namespace tarnwick_mcp
