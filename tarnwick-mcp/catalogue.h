// The tool catalogue: the fixed list of built-in tools, their descriptions and input schemas,
// and the name classes the frame and the plans work with.
#pragma once

#include <array>
#include <string_view>

#include "wire/json.h"

namespace tarnwick_mcp {

// The 26 built-in tools in the order tools/list emits them.
inline constexpr std::array<std::string_view, 26> kCatalogueOrder = {
    "cash",          "phone_dir",  "phone_whois",   "phone_text",  "phone_inbox",
    "phone_read",    "phone_call", "phone_subscribe", "phone_unsubscribe", "phone_ask",
    "pool_ask",      "desk_job",   "chassis_seats", "chassis_run", "fleet_show",
    "mcp_mount",     "mcp_unmount", "mcp_mounts",   "phone_enroll", "pool_admit",
    "cap_mint",      "dnx_pull",   "table_pull",    "rmm_read",    "rmm_history",
    "cap_revoke",
};

// The nineteen table-listed tools, in their order (also what a plan's "*" means).
inline constexpr std::array<std::string_view, 19> kTableListedTools = {
    "phone_dir",   "phone_whois",   "phone_text",  "phone_inbox", "phone_read",
    "phone_call",  "phone_subscribe", "phone_unsubscribe", "phone_ask", "phone_enroll",
    "pool_ask",    "pool_admit",    "desk_job",    "chassis_seats", "chassis_run",
    "fleet_show",  "mcp_mount",     "mcp_unmount", "mcp_mounts",
};

// Administrative tools, held only when socketed for a line.
inline constexpr std::array<std::string_view, 6> kGems = {
    "cap_mint", "peer_mint", "pool_admit", "cap_revoke", "peer_revoke", "phone_enroll",
};

bool is_gem(std::string_view name);
// A table-listed tool, a gem, cash, table_pull, dnx_pull, rmm_read or rmm_history.
bool is_known_tool(std::string_view name);
bool is_table_listed(std::string_view name);

// The tool entry tools/list returns for a built-in tool: name, description, inputSchema.
// A name outside the catalogue gives null.
wire::JsonValue catalogue_entry(std::string_view name);
// The French word that opens the tool's description, its cards' default title ("TEXTO").
std::string_view default_title(std::string_view name);

}  // namespace tarnwick_mcp
