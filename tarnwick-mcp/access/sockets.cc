/*
 * Reads sockets.qrm afresh on each call and reduces the rows naming one agent to lists of granted
 * and denied spells. Rows are folded into a list kept in first-appearance order, where a later row
 * for the same spell overwrites the earlier state. The final states are then sorted into grants
 * and denials.
 */
#include "tarnwick-mcp/access/sockets.h"

#include <algorithm>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "wire/text.h"

namespace tarnwick_mcp {

Spells socketed_spells(std::string_view display_form) {
  auto table = chassis::open_for_reading(chassis::table_path("sockets.qrm"));
  if (!table) return {};
  auto agent = qrm::field_position(*table, "agent");
  auto spell = qrm::field_position(*table, "spell");
  auto state = qrm::field_position(*table, "state");
  if (!agent || !spell || !state) return {};

  // Spells in order of first appearance, each with the state of its last row.
  std::vector<std::pair<std::string, std::string>> latest;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    auto who = r.text(agent);
    auto name = r.text(spell);
    if (!who || !name || !wire::ascii_iequals(*who, display_form)) return;
    // A missing state reads as empty. It still records the spell, and it overrides an earlier "on"
    // or "off".
    std::string lowered = wire::ascii_lower(r.text(state).value_or(""));
    auto it = std::find_if(latest.begin(), latest.end(),
                           [&](const auto& entry) { return entry.first == *name; });
    if (it == latest.end()) {
      latest.emplace_back(std::move(*name), std::move(lowered));
    } else {
      it->second = std::move(lowered);
    }
  });

  Spells spells;
  for (auto& [name, on] : latest) {
    // A last state other than "on" or "off" leaves the spell out of both lists.
    if (on == "on") spells.grants.push_back(name);
    if (on == "off") spells.denials.push_back(name);
  }
  return spells;
}

}  // namespace tarnwick_mcp
