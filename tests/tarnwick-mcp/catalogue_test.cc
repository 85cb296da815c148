/*
 * Checks the tool catalogue from the outside: which entries are listed, the JSON that tools/list
 * would send for each, a few exact texts, the default titles, the gem, known and table-listed
 * flags of names, the order of the tool lists, and which handler serves each entry. The helpers
 * look a name up with find_tool and render it with catalogue_entry, so each check sees a listed
 * entry the way a client would.
 */
#include "tarnwick-mcp/frame/catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "tarnwick-mcp/tools/mount/mount_tools.h"
#include "wire/json.h"

namespace tarnwick_mcp {
namespace {

// Keeps the members in the object's own order, so the comparisons below also check member order
// and not just which members exist.
std::vector<std::string> keys(const wire::JsonValue& object) {
  std::vector<std::string> out;
  // A value that is not an object, such as the null that entry_json gives for an unknown name,
  // yields no keys at all.
  if (const wire::JsonObject* members = object.as_object()) {
    for (const auto& [key, value] : *members) out.push_back(key);
  }
  return out;
}

using Keys = std::vector<std::string>;

// What tools/list would send for a name; null for a name outside the listed entries.
wire::JsonValue entry_json(std::string_view name) {
  // A name that find_tool knows but that is not listed gives the same null as a name it does not
  // know.
  const ToolEntry* entry = find_tool(name);
  return entry && entry->listed ? catalogue_entry(*entry) : wire::JsonValue();
}

// Filters the catalogue to its listed entries and keeps catalogue order, which
// ListsAndPlanOrderFollowTheCatalogue compares against.
std::vector<std::string_view> listed_names() {
  std::vector<std::string_view> names;
  for (const ToolEntry& e : catalogue()) {
    if (e.listed) names.push_back(e.name);
  }
  return names;
}

TEST(Catalogue, TwentySixUniqueEntriesWhoseSchemasParseAndHoldTheirRequiredNames) {
  const std::vector<std::string_view> listed = listed_names();
  // Any duplicate name would shrink the set below 26, so this one count checks both the size of
  // the list and that its names are unique.
  std::set<std::string_view> names(listed.begin(), listed.end());
  EXPECT_EQ(names.size(), 26u);
  for (std::string_view name : listed) {
    SCOPED_TRACE(name);
    wire::JsonValue entry = entry_json(name);
    EXPECT_EQ(keys(entry), (Keys{"name", "description", "inputSchema"}));
    EXPECT_EQ(*wire::json_member(entry, "name")->as_string(), name);

    // What tools/list sends is what a client parses back.
    auto reparsed = wire::json_parse(wire::json_write(entry));
    // An ASSERT fails out of the whole test, not just this loop pass, so later names go unchecked
    // once one entry fails to reparse.
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(*reparsed, entry);

    const wire::JsonValue& schema = *wire::json_member(entry, "inputSchema");
    EXPECT_EQ(keys(schema), (Keys{"type", "properties", "required"}));
    EXPECT_EQ(*wire::json_member(schema, "type")->as_string(), "object");
    const wire::JsonValue& properties = *wire::json_member(schema, "properties");
    for (const auto& [property, shape] : *properties.as_object()) {
      // phone_enroll's properties carry enums, a nested object and no description on most members,
      // so the two-member shape rule does not fit them.
      if (name == "phone_enroll") continue;  // its own shape, checked below
      EXPECT_EQ(keys(shape), (Keys{"type", "description"})) << property;
    }
    // Every required name must be a property; phone_enroll, for example, requires "proven_by",
    // which its properties hold.
    for (const wire::JsonValue& required : *wire::json_member(schema, "required")->as_array()) {
      EXPECT_NE(wire::json_member(properties, *required.as_string()), nullptr)
          << *required.as_string();
    }
  }
  EXPECT_TRUE(entry_json("nope").is_null());
  // peer_mint is in the catalogue but not listed, so it must stay out of what tools/list sends.
  EXPECT_TRUE(entry_json("peer_mint").is_null());
}

TEST(Catalogue, EntriesCarryTheirExactTexts) {
  // Compares whole serialized text, which pins member order, spacing and escaping as well as
  // content.
  EXPECT_EQ(
      wire::json_write(entry_json("cash")),
      R"j({"name":"cash","description":"CASH 3.0. One line: <domain>.<verb> [args], read )j"
      R"j(<addr> [a:b], or help [domain]. Door arguments use --key value pairs; chassis.run )j"
      R"j(maps its first positional to cmd and the remainder to args.","inputSchema":)j"
      R"j({"type":"object","properties":{"line":{"type":"string","description":)j"
      R"j("cash command line"}},"required":["line"]}})j");
  EXPECT_EQ(wire::json_write(entry_json("mcp_mounts")),
            R"j({"name":"mcp_mounts","description":"LES MONTURES. Mounted MCP servers and their )j"
            R"j(tool counts.","inputSchema":{"type":"object","properties":{},"required":[]}})j");
  EXPECT_EQ(
      wire::json_write(*wire::json_member(entry_json("desk_job"), "inputSchema")),
      R"j({"type":"object","properties":{)j"
      R"j("prompt":{"type":"string","description":"the work order"},)j"
      R"j("as":{"type":"string","description":"the henchman's identity (default <line>-henchman)"},)j"
      R"j("model":{"type":"string","description":"claude-sonnet-5 (default) | claude-opus-5 | )j"
      R"j(claude-haiku-4-5-20251001"},)j"
      R"j("hands":{"type":"boolean","description":"grant tools (a long turn)"},)j"
      R"j("cwd":{"type":"string","description":"working directory"},)j"
      R"j("ceiling_s":{"type":"number","description":"seconds before the desk stops it"}},)j"
      R"j("required":["prompt"]})j");
  // Compares the decoded string, so the accented letters and the dash are checked as text and not
  // as their escaped form.
  EXPECT_EQ(*wire::json_member(entry_json("rmm_read"), "description")->as_string(),
            "RÉGLAGE. The chassis doctor's chart NOW: the latest row per subject of THIS box's "
            "rmm.qrm, the table Calibra writes. A chassis verb — a name that is not this box is "
            "refused, never proxied; at the hub ask <site>.rmm_read.");
}

TEST(Catalogue, PhoneEnrollHasItsOwnSchemaInItsMemberOrder) {
  wire::JsonValue entry = entry_json("phone_enroll");
  EXPECT_EQ(*wire::json_member(entry, "description")->as_string(),
            "ENRÔLER. Enroll one proven identity as a LINE before cap_mint. Authority only; admin "
            "gem.");
  // The nested proven_by object carries its own properties and required list, and both are pinned
  // here along with the outer member order.
  EXPECT_EQ(wire::json_write(*wire::json_member(entry, "inputSchema")),
            R"j({"type":"object","properties":{"name":{"type":"string"},)j"
            R"j("kind":{"type":"string","enum":["human","agent","module","table","persona"]},)j"
            R"j("seat":{"type":"string"},"proven_by":{"type":"object","description":)j"
            R"j("identity evidence; proof is the verification receipt address (the raiser's cap )j"
            R"j(hash for bcid)","properties":{"scheme":{"type":"string","enum":)j"
            R"j(["m365","coffer","bcid","oidc"]},"subject":{"type":"string"},)j"
            R"j("proof":{"type":"string"}},"required":["scheme","subject","proof"]}},)j"
            R"j("required":["name","kind","proven_by"]})j");
}

// For cash the description starts "CASH 3.0. One", and the expected title "CASH 3.0" shows that
// the full stop inside "3.0" does not end the title.
TEST(Catalogue, DefaultTitleIsTheWordsBeforeTheFirstFullStop) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cash", "CASH 3.0"},        {"phone_whois", "QUI EST-CE"},
      {"phone_inbox", "BOÎTE"},    {"fleet_show", "LA FLOTTE"},
      {"phone_enroll", "ENRÔLER"}, {"cap_revoke", "RÉVOQUER"},
      {"table_pull", "RÉPLIQUE"},  {"nope", ""},
  };
  for (const auto& [tool, title] : cases) {
    const ToolEntry* entry = find_tool(tool);
    // An unknown name never reaches default_title; the ternary gives an empty view, and that
    // matches the "" expected for "nope".
    EXPECT_EQ(entry ? default_title(*entry) : std::string_view(), title) << tool;
  }
}

TEST(Catalogue, NameClasses) {
  struct Case {
    std::string_view name;
    bool gem, known, table_listed;
  };
  // The three flags vary independently: cap_mint is a known gem that is not table-listed,
  // mcp_mounts is table-listed but no gem, and "Phone_dir" shows that lookup is case sensitive.
  const Case cases[] = {
      {"phone_dir", false, true, true},    {"phone_enroll", true, true, true},
      {"pool_admit", true, true, true},    {"cap_mint", true, true, false},
      {"peer_mint", true, true, false},    {"peer_revoke", true, true, false},
      {"cash", false, true, false},        {"dnx_pull", false, true, false},
      {"rmm_history", false, true, false}, {"mcp_mounts", false, true, true},
      {"door_who", false, false, false},   {"gh_search", false, false, false},
      {"Phone_dir", false, false, false},
  };
  for (const Case& c : cases) {
    const ToolEntry* entry = find_tool(c.name);
    // Testing entry first makes every flag read false for an unknown name instead of dereferencing
    // null.
    EXPECT_EQ(entry && entry->gem, c.gem) << c.name;
    EXPECT_EQ(entry != nullptr, c.known) << c.name;
    EXPECT_EQ(entry && entry->table_listed, c.table_listed) << c.name;
  }
}

TEST(Catalogue, ListsAndPlanOrderFollowTheCatalogue) {
  EXPECT_EQ(listed_names(),
            (std::vector<std::string_view>{
                "cash",       "phone_dir",   "phone_whois",     "phone_text",        "phone_inbox",
                "phone_read", "phone_call",  "phone_subscribe", "phone_unsubscribe", "phone_ask",
                "pool_ask",   "desk_job",    "chassis_seats",   "chassis_run",       "fleet_show",
                "mcp_mount",  "mcp_unmount", "mcp_mounts",      "phone_enroll",      "pool_admit",
                "cap_mint",   "dnx_pull",    "table_pull",      "rmm_read",          "rmm_history",
                "cap_revoke"}));
  // The table list keeps an order of its own, with phone_enroll after phone_ask and pool_admit
  // after pool_ask, and it leaves out cash, cap_mint and the dnx, table and rmm tools.
  EXPECT_EQ(table_listed_tools(),
            (std::vector<std::string_view>{
                "phone_dir", "phone_whois", "phone_text", "phone_inbox", "phone_read", "phone_call",
                "phone_subscribe", "phone_unsubscribe", "phone_ask", "phone_enroll", "pool_ask",
                "pool_admit", "desk_job", "chassis_seats", "chassis_run", "fleet_show", "mcp_mount",
                "mcp_unmount", "mcp_mounts"}));
  // The cash plan orders only the single cash tool.
  EXPECT_EQ(plan_order_tools(velmara::Plan::kCash), (std::vector<std::string_view>{"cash"}));
}

// Every tool is served by its family's handler; the peer gems, which no handler of this server
// serves, go where any other name outside the known tools goes.
TEST(Catalogue, EveryEntryRoutesToItsHandler) {
  // Walks the full catalogue, unlisted entries included, so the peer gems are checked here even
  // though tools/list omits them.
  for (const ToolEntry& entry : catalogue()) {
    SCOPED_TRACE(entry.name);
    ASSERT_NE(entry.handler, nullptr);
    // The two peer gems must share mounted_tool with unknown names, while every other entry must
    // have a handler of its own family.
    if (entry.name == "peer_mint" || entry.name == "peer_revoke") {
      EXPECT_EQ(entry.handler, &mounted_tool);
    } else {
      EXPECT_NE(entry.handler, &mounted_tool);
    }
  }
}

}  // namespace
}  // namespace tarnwick_mcp
