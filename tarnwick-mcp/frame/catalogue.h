// The tool catalogue: one entry per built-in tool, carrying everything about it (name,
// description and input schema, handler, serving role, gem, plan rules). Listing, routing,
// the socket check and the plan computation all read this one table; adding a tool is one
// entry plus its handler.
//
// The table is fixed at build time and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tool/tool_handler.h"
#include "velmara-wire/enums.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// A set of the named plans, one bit per velmara::Plan.
class PlanSet {
 public:
  constexpr PlanSet() = default;
  constexpr PlanSet(std::initializer_list<velmara::Plan> plans) {
    for (velmara::Plan p : plans) bits_ |= bit(p);
  }
  constexpr bool has(velmara::Plan plan) const { return (bits_ & bit(plan)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }

 private:
  static constexpr std::uint8_t bit(velmara::Plan p) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(p));
  }
  std::uint8_t bits_ = 0;
};

// One property of an input schema of the common shape.
struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
};

struct ToolEntry {
  std::string_view name;
  // Opens with the title of the tool's cards and a full stop ("TEXTO. Send a TEXT …").
  std::string_view description;
  std::span<const SchemaProperty> properties;
  // An input schema not of the common shape; when set, `properties` is unused.
  wire::JsonValue (*custom_schema)() = nullptr;
  // Every entry has one.
  ToolHandler handler = nullptr;
  // One of the 26 entries tools/list emits; the unlisted gems are reached only by name.
  bool listed = true;
  // An administrative tool, held only when socketed for the line.
  bool gem = false;
  // One of the nineteen tools a plan's "*" stands for.
  bool table_listed = false;
  // The role that serves the tool; absent when every role does.
  std::optional<velmara::Role> serving_role;
  // Position in the order plan tool lists are built in (cash, rmm_read, rmm_history, the
  // table-listed tools, dnx_pull, table_pull); -1 for tools no plan list holds.
  int plan_order = -1;
  // The named plans whose built-in membership holds the tool.
  PlanSet plans;
  // The named plans under which the tool is refused with "no voice on this plan".
  PlanSet voiceless;
};

// Every entry: the 26 listed ones in tools/list order, then the unlisted gems.
std::span<const ToolEntry> catalogue();
// The entry named exactly `name`, or nullptr (mounted and unknown names).
const ToolEntry* find_tool(std::string_view name);

// The handler tools/call routes a name to: its entry's, or, for a name outside the catalogue
// (entry null), the mounted-tool handler.
ToolHandler routed_handler(const ToolEntry* entry);

// The table-listed tools, in their order (also what a plan's "*" means).
std::vector<std::string_view> table_listed_tools();
// The tools a named plan's built-in membership holds, in plan-list order.
std::vector<std::string_view> plan_order_tools(velmara::Plan plan);

// The tool entry tools/list returns: name, description, inputSchema.
wire::JsonValue catalogue_entry(const ToolEntry& entry);
// The JSON text of catalogue_entry(entry), written once for the process: the catalogue never
// changes, and tools/list sends these texts on every request. `entry` is one of catalogue().
const std::string& catalogue_entry_text(const ToolEntry& entry);
// The title that opens the tool's description ("CASH 3.0" of "CASH 3.0. One line…").
std::string_view default_title(const ToolEntry& entry);

}  // namespace tarnwick_mcp
