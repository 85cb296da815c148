/*
 * Tests how the server chooses a plan and its tools for a presented line, from plans.qrm and
 * sockets.qrm under the fixture's chassis root. effective_plan is the entry point. On the
 * authority its first call creates plans.qrm and seeds it with plan and map rows, and rows the
 * tests append after the seeded ones take part in the choice. On a spoke or hub, default rows
 * decide in memory and nothing is written. Other tests cover tool_allowed, socket_check and
 * serving_role_refusal with their refusal texts, ceilings and the lobby state taken from the last
 * matching row, the fallback when the table cannot be read, and the migration of a five-column
 * table to seven columns.
 */
#include "tarnwick-mcp/access/plans.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "tarnwick-mcp/access/sockets.h"
#include "tarnwick-mcp/frame/access.h"
#include "tarnwick-mcp/frame/catalogue.h"
#include "tarnwick-mcp/frame/effective_plan.h"

namespace tarnwick_mcp::testing {
namespace {

using Tools = std::vector<std::string>;

// The role whose plans.qrm is its own, created and seeded on first use.
constexpr velmara::Role kAuthority = velmara::Role::kAuthority;

// The user plan's tools in the order effective_plan returns them; the tests compare whole vectors,
// so order matters as much as membership.
const Tools kUserTools = {"phone_dir",  "phone_whois",     "phone_text",        "phone_inbox",
                          "phone_read", "phone_subscribe", "phone_unsubscribe", "phone_ask"};
const Tools kFleetTools = {"cash",        "rmm_read",        "rmm_history",       "phone_dir",
                           "phone_whois", "phone_text",      "phone_inbox",       "phone_read",
                           "phone_call",  "phone_subscribe", "phone_unsubscribe", "phone_ask",
                           "pool_ask",    "desk_job",        "chassis_seats",     "chassis_run",
                           "fleet_show",  "mcp_mount",       "mcp_unmount",       "mcp_mounts",
                           "dnx_pull",    "table_pull"};
// The public plan. Here it is the result when no capability, line row, map row or ORVANE_PLAN
// chooses a plan, and when a named plan cannot be resolved.
const Tools kPublic = {"phone_dir", "phone_whois"};

// Builds a line that carries only a declared name and a capability plan, so the plan string alone
// decides; a declared name matches no line row.
PresentedLine with_plan(std::string plan) {
  PresentedLine line;
  line.declared = "alice";
  line.plan = std::move(plan);
  return line;
}

// A directory line; its number is distinct per name unless given.
PresentedLine on_line(std::string name, std::string kind = "robot", std::string number = "") {
  PresentedLine line;
  line.line = tarnwick::Line{};
  // The default number is "(555) 000-" followed by the name, e.g. "(555) 000-alice", so line rows
  // keyed by number match only a test that passes one, as bob does with "(555) 234-5678".
  line.line->number = number.empty() ? "(555) 000-" + name : number;
  line.line->name = std::move(name);
  line.line->kind = std::move(kind);
  return line;
}

// Adds nothing to ChassisTest; the tests use its root(), path() and row writers such as
// write_plan_rows and write_socket_rows.
class PlansTest : public ChassisTest {};

// Built-in names resolve to fixed lists: guest gives pool_ask alone and cash gives cash alone.
TEST_F(PlansTest, NamedPlansListTheirBuiltInToolsInOrder) {
  EXPECT_EQ(effective_plan(kAuthority, with_plan("user")).tools, kUserTools);
  EXPECT_EQ(effective_plan(kAuthority, with_plan("guest")).tools, Tools{"pool_ask"});
  EffectivePlan fleet = effective_plan(kAuthority, with_plan("fleet"));
  EXPECT_EQ(fleet.name, "fleet");
  EXPECT_EQ(fleet.tools, kFleetTools);
  EXPECT_EQ(effective_plan(kAuthority, with_plan("cash")).tools, Tools{"cash"});
  // Membership beyond the list, and no gem in any built-in plan.
  EXPECT_TRUE(plan_membership_holds(velmara::Plan::kFleet, "door_health"));
  // Checks each of these seven plans against each catalogue entry marked gem, so a gem reaches a
  // caller only through a socket grant, as SocketsGrantAndDenyTheLastRowDeciding shows.
  for (auto plan : {velmara::Plan::kGuest, velmara::Plan::kTarnwick, velmara::Plan::kCell,
                    velmara::Plan::kFleet, velmara::Plan::kClient, velmara::Plan::kUser,
                    velmara::Plan::kCash}) {
    for (const ToolEntry& entry : catalogue()) {
      if (entry.gem) {
        EXPECT_FALSE(plan_membership_holds(plan, entry.name)) << entry.name;
      }
    }
  }
}

TEST_F(PlansTest, AFreshChassisIsSeededWithPlanAndMapRows) {
  // An empty PresentedLine on the authority is enough to create and seed the table; the returned
  // plan is discarded.
  effective_plan(kAuthority, PresentedLine{});
  auto table = chassis::open_for_reading(path("plans.qrm"));
  ASSERT_TRUE(table.has_value()) << table.error();
  // Seven columns. Columns 5 and 6 are the per-minute and per-day ceilings, read by plan_ceilings
  // in CeilingsAndLobbyComeFromTheLastRow, and they are null in each seeded row.
  ASSERT_EQ(table->fields().size(), 7u);
  std::vector<std::string> seen;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    seen.push_back(*r.text(0) + "|" + *r.text(1) + "|" + *r.text(2));
    // by_cell holds the server and chassis name that seeded the row, and column 4 holds a positive
    // timestamp.
    EXPECT_EQ(r.text(3), "tarnwick-mcp:" + chassis::chassis_name());
    EXPECT_GT(r.i64(4).value_or(0), 0);
    EXPECT_FALSE(r.i64(5).has_value());
    EXPECT_FALSE(r.i64(6).has_value());
  });
  const std::string user =
      "phone_dir phone_whois phone_text phone_inbox phone_read phone_subscribe "
      "phone_unsubscribe phone_ask";
  // Rows are compared as kind|name|tools in table order: five plan rows, then ten map rows. guest,
  // cash and public have no rows.
  const std::vector<std::string> expected = {
      "plan|tarnwick|phone_dir phone_whois phone_text phone_inbox phone_read phone_call "
      "phone_subscribe phone_unsubscribe phone_ask",
      "plan|cell|" + user + " desk_job chassis_seats fleet_show",
      "plan|fleet|phone_dir phone_whois phone_text phone_inbox phone_read phone_call "
      "phone_subscribe phone_unsubscribe phone_ask pool_ask desk_job chassis_seats chassis_run "
      "fleet_show mcp_mount mcp_unmount mcp_mounts dnx_pull table_pull",
      "plan|client|" + user + " fleet_show mcp_mounts",
      "plan|user|" + user,
      "map|claude|fleet",
      "map|codex|fleet",
      "map|agent|fleet",
      "map|director|fleet",
      "map|resident|fleet",
      "map|persona|fleet",
      "map|human|client",
      "map|table|user",
      "map|module|user",
  };
  EXPECT_EQ(seen, expected);

  // Seeding happens once: a second computation adds nothing.
  effective_plan(kAuthority, PresentedLine{});
  auto again = chassis::open_for_reading(path("plans.qrm"));
  ASSERT_TRUE(again.has_value());
  // record_count counts the records in the file, so the equal count shows that the second call
  // appended nothing.
  EXPECT_EQ(again->record_count(), expected.size());
}

// A spoke's or hub's plans.qrm is a replica holding only rows pulled from the authority: rows
// seeded locally would stand before the pulled ones and the replica would never again be a
// prefix of the authority's table. Until a replica is there (or while it is empty) the default
// rows decide, in memory.
TEST_F(PlansTest, OtherRolesComputePlansWithoutWritingTheirReplica) {
  // plans.qrm is removed before each call, so the later path_exists check shows that neither call
  // created it.
  for (velmara::Role role : {velmara::Role::kSpoke, velmara::Role::kHub}) {
    SCOPED_TRACE(velmara::role_name(role));
    std::filesystem::remove(path("plans.qrm"));
    EffectivePlan agent = effective_plan(role, on_line("zed", "agent"));
    EXPECT_EQ(agent.name, "fleet");
    EXPECT_EQ(agent.tools, effective_plan(kAuthority, on_line("zed", "agent")).tools);
    std::filesystem::remove(path("plans.qrm"));
    EXPECT_EQ(effective_plan(role, on_line("hu", "human")).name, "client");
    EXPECT_FALSE(platform::path_exists(path("plans.qrm")));

    // An empty replica counts as no replica: the default map row still sends agent to fleet, and
    // no row is written into it.
    write_plan_rows(root(), {});
    EXPECT_EQ(effective_plan(role, on_line("zed", "agent")).name, "fleet");
    EXPECT_TRUE(rows_of(path("plans.qrm")).empty());

    // Pulled rows decide, and no default row joins them.
    write_plan_rows(root(), {{"map", "agent", "user"}});
    EXPECT_EQ(effective_plan(role, on_line("zed", "agent")).name, "user");
    // human becomes public because the one pulled row maps only agent, and the default
    // human→client row is no longer consulted.
    EXPECT_EQ(effective_plan(role, on_line("hu", "human")).name, "public");
    EXPECT_EQ(rows_of(path("plans.qrm")).size(), 1u);
  }
}

TEST_F(PlansTest, LineRowsMapRowsAndPlanRowsChooseThePlan) {
  effective_plan(kAuthority, PresentedLine{});  // seed first, so the rows below come last
  // Line rows name either a plan or a space-separated tool list and are matched by name ignoring
  // case ("ALICE") or by number. "wide" is a table-defined plan whose tools are " * ".
  write_plan_rows(root(), {
                              {"line", "ALICE", "phone_dir  phone_text"},
                              {"line", "(555) 234-5678", "fleet"},  // bob's number
                              {"plan", "wide", " * "},
                              {"line", "carol", "wide"},
                              {"map", "Robot", "user"},
                              {"map", "droid", "client"},
                          });
  // A line row whose value is no plan name yields the plan name "line" with the listed tools; the
  // double space between them adds no empty tool.
  EffectivePlan alice = effective_plan(kAuthority, on_line("alice"));
  EXPECT_EQ(alice.name, "line");
  EXPECT_EQ(alice.tools, (Tools{"phone_dir", "phone_text"}));

  EffectivePlan bob = effective_plan(kAuthority, on_line("bob", "robot", "(555) 234-5678"));
  EXPECT_EQ(bob.name, "fleet");
  EXPECT_EQ(bob.tools, kFleetTools);

  // " * " expands to the list below. It includes phone_enroll and pool_admit, but not cash or the
  // gem cap_mint.
  EffectivePlan carol = effective_plan(kAuthority, on_line("carol"));
  EXPECT_EQ(carol.name, "wide");
  EXPECT_EQ(carol.tools,
            (Tools{"phone_dir", "phone_whois", "phone_text", "phone_inbox", "phone_read",
                   "phone_call", "phone_subscribe", "phone_unsubscribe", "phone_ask",
                   "phone_enroll", "pool_ask", "pool_admit", "desk_job", "chassis_seats",
                   "chassis_run", "fleet_show", "mcp_mount", "mcp_unmount", "mcp_mounts"}));

  // Map rows compare kinds exactly: "Robot" does not apply to "robot".
  PresentedLine dave = on_line("dave");
  // dave's kind is "robot", and the only added map row is for "Robot", so he falls to public.
  EXPECT_EQ(effective_plan(kAuthority, dave).name, "public");
  dave.line->kind = "droid";
  EXPECT_EQ(effective_plan(kAuthority, dave).name, "client");
  dave.line->kind = "agent";  // a seeded map row
  EXPECT_EQ(effective_plan(kAuthority, dave).name, "fleet");

  // A capability's plan wins over the line row; a declared name alone matches no line row.
  PresentedLine capped = on_line("alice");
  capped.plan = "user";
  // The capability's user plan replaces alice's line row, which would have given phone_dir and
  // phone_text.
  EXPECT_EQ(effective_plan(kAuthority, capped).tools, kUserTools);
  PresentedLine declared;
  declared.declared = "alice";
  EXPECT_EQ(effective_plan(kAuthority, declared).name, "public");
}

// ORVANE_PLAN is set in the process environment. Blank text counts as unset, a plan name chooses
// that plan, and a tool list yields plan "line".
TEST_F(PlansTest, OrvanePlanCountsOnlyWhenNotBlank) {
  ::setenv("ORVANE_PLAN", " \t ", 1);
  EffectivePlan plan = effective_plan(kAuthority, on_line("erin"));
  EXPECT_EQ(plan.name, "public");
  EXPECT_EQ(plan.tools, kPublic);
  ::setenv("ORVANE_PLAN", "user", 1);
  EXPECT_EQ(effective_plan(kAuthority, on_line("erin")).tools, kUserTools);
  ::setenv("ORVANE_PLAN", "phone_inbox cash", 1);
  plan = effective_plan(kAuthority, on_line("erin"));
  EXPECT_EQ(plan.name, "line");
  // phone_read is appended after the listed tools because phone_inbox brings it, as in the sockets
  // test.
  EXPECT_EQ(plan.tools, (Tools{"phone_inbox", "cash", "phone_read"}));
}

TEST_F(PlansTest, SocketsGrantAndDenyTheLastRowDeciding) {
  // gail's line row lists phone_inbox alone, which brings phone_read unless a socket row denies
  // it.
  write_plan_rows(root(), {{"line", "alice", "user"}, {"line", "gail", "phone_inbox"}});
  // Socket rows are line, tool and state. Line names and states match ignoring case: "Alice"/"OFF"
  // denies alice phone_dir and "on" grants her the gem cap_mint. The "someone" row applies to no
  // line tested here.
  write_socket_rows(root(), {
                                {"Alice", "phone_dir", "OFF"},
                                {"alice", "cap_mint", "on"},
                                {"someone", "phone_text", "off"},
                                {"gail", "phone_read", "off"},
                            });
  // Expected for alice: the user tools without their first entry, phone_dir, followed by the
  // granted cap_mint.
  Tools without_dir(kUserTools.begin() + 1, kUserTools.end());
  without_dir.push_back("cap_mint");
  EXPECT_EQ(effective_plan(kAuthority, on_line("alice")).tools, without_dir);
  // phone_inbox brings phone_read, unless a denial removes it.
  EXPECT_EQ(effective_plan(kAuthority, on_line("gail")).tools, Tools{"phone_inbox"});

  // The row is appended after the earlier ones, so for phone_dir the later "On" overrides "OFF"
  // while alice's cap_mint grant remains.
  write_socket_rows(root(), {{"ALICE", "phone_dir", "On"}});
  Tools restored = kUserTools;
  restored.push_back("cap_mint");
  EXPECT_EQ(effective_plan(kAuthority, on_line("alice")).tools, restored);

  // socketed_spells keeps one state per tool, taken from its last row: phone_dir keeps its
  // first-seen position ahead of cap_mint and is now a grant, so no denial is left.
  Spells spells = socketed_spells("alice");
  EXPECT_EQ(spells.grants, (Tools{"phone_dir", "cap_mint"}));
  EXPECT_TRUE(spells.denials.empty());

  // Under guest and under public, no grant is added.
  PresentedLine guest = on_line("alice");
  guest.plan = "guest";
  EXPECT_EQ(effective_plan(kAuthority, guest).tools, Tools{"pool_ask"});
  // nobody-line has no plan row and so gets public, which does not take the socket grant.
  write_socket_rows(root(), {{"nobody-line", "cap_mint", "on"}});
  EXPECT_EQ(effective_plan(kAuthority, on_line("nobody-line")).tools, kPublic);
}

TEST_F(PlansTest, ToolAllowedFollowsPlanGemsAndSpells) {
  const Spells none;
  const Spells granted{{"cap_mint", "cash"}, {}};
  const Spells denied{{}, {"phone_dir"}};
  struct Case {
    const char* plan;
    const char* tool;
    const Spells& spells;
    bool allowed;
  };
  // Cases: a grant of other tools does not add phone_call to cell; the cash plan holds only cash;
  // a denial removes a plan tool; cap_mint and cash need a grant. fleet allows door_spokes beyond
  // its list but not pool_admit. The unknown plan "mystery" allows phone_call and refuses
  // desk_job.
  const Case cases[] = {
      {"tarnwick", "phone_call", none, true}, {"cell", "phone_call", granted, false},
      {"guest", "phone_call", none, false},   {"cash", "phone_call", none, false},
      {"cash", "cash", none, true},           {"cash", "phone_dir", none, false},
      {"user", "phone_dir", denied, false},   {"user", "phone_dir", none, true},
      {"fleet", "cap_mint", none, false},     {"user", "cap_mint", granted, true},
      {"user", "cash", granted, true},        {"user", "cash", none, false},
      {"fleet", "door_spokes", none, true},   {"mystery", "phone_call", none, true},
      {"mystery", "desk_job", none, false},   {"fleet", "pool_admit", none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_allowed(c.plan, c.tool, c.spells), c.allowed) << c.plan << " " << c.tool;
  }
}

TEST_F(PlansTest, SocketCheckRefusesInOrder) {
  using velmara::Role;
  // Turns no refusal into "ok" so each expectation reads as a single string.
  auto text = [](const std::optional<velmara::Refusal>& r) {
    return r ? velmara::refusal_text(*r) : std::string("ok");
  };
  // The expectations below show the order of checks: the serving role, then the guest pool, then
  // whether a line was presented, then the socket row. Here a declared name alone is enough to
  // match socket rows.
  write_socket_rows(root(), {{"alice", "cap_mint", "on"}, {"alice", "peer_mint", "on"}});
  PresentedLine alice;
  alice.declared = "alice";
  EXPECT_EQ(text(socket_check(Role::kAuthority, "user", alice, "cap_mint")), "ok");
  EXPECT_EQ(text(socket_check(Role::kSpoke, "user", alice, "cap_mint")),
            "not this role: cap_mint is served by the authority");
  EXPECT_EQ(text(socket_check(Role::kAuthority, "user", alice, "peer_mint")),
            "not this role: peer_mint is served by the hub");
  EXPECT_EQ(text(socket_check(Role::kHub, "user", alice, "peer_mint")), "ok");
  EXPECT_EQ(text(socket_check(Role::kAuthority, "guest", alice, "cap_mint")),
            "gem not socketed: cap_mint is outside the guest pool");
  EXPECT_EQ(text(socket_check(Role::kAuthority, "user", PresentedLine{}, "cap_mint")),
            "gem not socketed: cap_mint: no line presented");
  EXPECT_EQ(text(socket_check(Role::kAuthority, "user", alice, "cap_revoke")),
            "gem not socketed: cap_revoke is not socketed on alice (sockets.qrm)");
  // phone_text has no serving-role limit, so a spoke gets no refusal; table_pull belongs to the
  // authority, so a hub is refused.
  EXPECT_FALSE(serving_role_refusal(Role::kSpoke, "phone_text").has_value());
  EXPECT_EQ(text(serving_role_refusal(Role::kHub, "table_pull")),
            "not this role: table_pull is served by the authority");
}

TEST_F(PlansTest, CeilingsAndLobbyComeFromTheLastRow) {
  // Raw seven-column rows: T makes a text cell, N a number and Null a null.
  write_rows(path("plans.qrm"), plan_fields(),
             {
                 {T("plan"), T("metered"), T("phone_dir"), T("t"), N(1), N(1), N(1)},
                 {T("plan"), T("metered"), T("phone_dir"), T("t"), N(1), N(5), N(-1)},
                 {T("plan"), T("open"), T("phone_dir"), T("t"), N(1), Null(), N(100)},
                 {T("state"), T("lobby"), T("open"), T("t"), N(1), Null(), Null()},
             });
  // Two rows name "metered" and the second decides: per_minute is 5, and per_day -1 yields no
  // ceiling rather than a negative one.
  Ceilings metered = plan_ceilings("metered");
  EXPECT_EQ(metered.per_minute, 5);
  EXPECT_FALSE(metered.per_day.has_value());
  // Plan names are matched exactly for ceilings, so "Metered" finds no row.
  EXPECT_FALSE(plan_ceilings("Metered").per_minute.has_value());
  EXPECT_EQ(plan_ceilings("open").per_day, 100);
  // The state row "lobby" with value "open" opens the lobby. After "Open" is appended it becomes
  // the last row, and its different case closes it.
  EXPECT_TRUE(lobby_open());
  write_plan_rows(root(), {{"state", "lobby", "Open"}});
  EXPECT_FALSE(lobby_open());
}

TEST_F(PlansTest, AnUnreadablePlansTableFallsBackToBuiltInsOrPublic) {
  // A directory at the table's path makes reading fail without leaving the path empty.
  ASSERT_TRUE(std::filesystem::create_directory(path("plans.qrm")));  // cannot be opened
  // The built-in user plan still resolves, but "wide", which only rows could define, falls to
  // public. ORVANE_PLAN naming fleet also gives public here.
  EXPECT_EQ(effective_plan(kAuthority, with_plan("user")).tools, kUserTools);
  EffectivePlan other = effective_plan(kAuthority, with_plan("wide"));
  EXPECT_EQ(other.name, "public");
  EXPECT_EQ(other.tools, kPublic);
  ::setenv("ORVANE_PLAN", "fleet", 1);
  EXPECT_EQ(effective_plan(kAuthority, on_line("alice")).name, "public");
}

TEST_F(PlansTest, APlansTableWithoutCeilingsIsMigrated) {
  // The five columns of a table that has no ceiling columns.
  write_rows(
      path("plans.qrm"),
      {chassis::text_field("kind"), chassis::text_field("name"), chassis::text_field("tools"),
       chassis::text_field("by_cell"), chassis::timestamp_field("at")},
      {{T("line"), T("alice"), T("cash"), T("old"), N(7)},
       {T("map"), T("robot"), T("user"), T("old"), N(8)}});
  // The first call migrates the table, and the migrated line row still decides for alice.
  EXPECT_EQ(effective_plan(kAuthority, on_line("alice")).tools, Tools{"cash"});

  // Migration sets the old file aside under a name starting "plans.qrm.pre-limits-"; exactly one
  // such file must exist.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("plans.qrm.pre-limits-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  auto table = chassis::open_for_reading(path("plans.qrm"));
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->fields().size(), 7u);
  std::vector<std::string> rows;
  // Each copied row keeps its by_cell and timestamp, gets null ceilings, and no seeded rows are
  // added, because the table already existed.
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    rows.push_back(*r.text(1) + "|" + r.text(3).value_or("?") + "|" +
                   std::to_string(r.i64(4).value_or(-1)) + "|" +
                   (r.i64(5) || r.i64(6) ? "ceiling" : "null"));
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"alice|old|7|null", "robot|old|8|null"}));
  EXPECT_EQ(effective_plan(kAuthority, on_line("zed")).name,
            "user");  // the copied map row still applies
}

}  // namespace
}  // namespace tarnwick_mcp::testing
