/*
 * Tests dnsx's resolution of names through a dns.qrm table. resolve_first follows the last live
 * row of each name to one address. resolve_views collects every address reachable from the name
 * and ranks them by route class. Each case writes its rows into a fresh TempRoot with write_dns,
 * resolves one name, and compares the address, the views or the fixed error text. Chains are
 * capped at 16 names, and the chain helper tests both sides of that limit.
 */
#include "dnsx/resolve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "qrm-core/write.h"
#include "tests/dnsx/dns_table.h"

namespace {

using dnsx::RouteClass;
using dnsx::testing::DnsRow;
using dnsx::testing::TempRoot;
using dnsx::testing::write_dns;

// n0 -> n1 -> ... -> n{count-1} -> 127.0.0.1:9: `count` names to follow.
std::vector<DnsRow> chain(int count) {
  std::vector<DnsRow> rows;
  for (int i = 0; i + 1 < count; ++i) {
    rows.push_back({"n" + std::to_string(i), "n" + std::to_string(i + 1)});
  }
  rows.push_back({"n" + std::to_string(count - 1), "127.0.0.1:9"});
  return rows;
}

// Shared by both resolve tests. ok says whether expected is compared with the resolved value or
// with the error text.
struct Case {
  const char* what;
  std::vector<DnsRow> rows;
  std::string name;
  std::string expected;  // the address, or the error text
  bool ok;
};

// A value counts as an address only when it has a valid port; any other value is followed as a
// further name. Names match ignoring ASCII case but otherwise exactly, and values are taken as
// stored, blanks included.
TEST(ResolveFirst, FollowsTheLastLiveRowOfEachName) {
  const Case cases[] = {
      {"alias",
       {{"phonebook", "door"}, {"door", "10.0.0.7:7070"}},
       "phonebook",
       "10.0.0.7:7070",
       true},
      {"names ignore ASCII case",
       {{"PhoneBook", "DOOR"}, {"door", "10.0.0.7:7070"}},
       "phonebook",
       "10.0.0.7:7070",
       true},
      {"later row wins",
       {{"phonebook", "a:7070"}, {"phonebook", "b:7070"}},
       "phonebook",
       "b:7070",
       true},
      {"a tombstoned row does not count",
       {{"phonebook", "a:7070"}, {"phonebook", "b:7070", "", true}},
       "phonebook",
       "a:7070",
       true},
      {"a name does not match a longer or shorter one",
       {{"phonebooks", "a:7070"}, {"phone", "b:7070"}},
       "phonebook",
       "dns.qrm has no live name 'phonebook'",
       false},
      {"value without port is a name",
       {{"phonebook", "10.0.0.7"}},
       "phonebook",
       "dns.qrm has no live name '10.0.0.7'",
       false},
      {"value taken as stored, blanks included",
       {{"phonebook", " 10.0.0.7:7070 "}},
       "phonebook",
       "dns.qrm has no live name ' 10.0.0.7:7070 '",
       false},
      {"loop",
       {{"a", "b"}, {"b", "a"}},
       "a",
       "dns.qrm name chain from 'a' exceeds 16 links",
       false},
      {"sixteen names resolve", chain(16), "n0", "127.0.0.1:9", true},
      {"seventeen names do not", chain(17), "n0", "dns.qrm name chain from 'n0' exceeds 16 links",
       false},
  };
  // Each case gets its own root, so no case's dns.qrm leaks into the next.
  for (const Case& c : cases) {
    TempRoot root;
    const std::string path = root.file("dns.qrm");
    write_dns(path, c.rows);
    auto got = dnsx::resolve_first(path, c.name);
    // ASSERT stops at the first case whose outcome differs, before *got or error() is read on the
    // wrong side of the expected.
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.what;
  }
}

// Every case fails. Blank values are skipped. With two live values for one name, the first dead
// end met in walk order is reported. A loop that never reaches an address is reported against the
// name that was asked for.
TEST(ResolveViews, FailsWithTheFirstDeadEndOrTheChainLimit) {
  const Case cases[] = {
      {"value without port",
       {{"phonebook", "10.0.0.7"}},
       "phonebook",
       "dns.qrm has no live name '10.0.0.7'",
       false},
      {"no row at all",
       {{"door", "127.0.0.1:9"}},
       "phonebook",
       "dns.qrm has no live name 'phonebook'",
       false},
      {"blank values are no values",
       {{"phonebook", "   "}, {"phonebook", ""}},
       "phonebook",
       "dns.qrm has no live name 'phonebook'",
       false},
      {"first dead end in walk order",
       {{"phonebook", "x"}, {"phonebook", "y"}, {"y", "z"}},
       "phonebook",
       "dns.qrm has no live name 'x'",
       false},
      {"only tombstoned rows",
       {{"phonebook", "127.0.0.1:9", "", true}},
       "phonebook",
       "dns.qrm has no live name 'phonebook'",
       false},
      {"loop without address names the name asked for",
       {{"a", "b"}, {"b", "A"}},
       "a",
       "dns.qrm has no live name 'a'",
       false},
      {"seventeen names", chain(17), "n0", "dns.qrm name chain from 'n0' exceeds 16 links", false},
  };
  for (const Case& c : cases) {
    TempRoot root;
    const std::string path = root.file("dns.qrm");
    write_dns(path, c.rows);
    auto got = dnsx::resolve_views(path, c.name);
    // Every case here is a failure, so the ok field goes unread.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
  }
}

// Turns views into their display strings so that a whole ranking compares in one EXPECT.
std::vector<std::string> displays(const std::vector<dnsx::View>& views) {
  std::vector<std::string> out;
  for (const dnsx::View& v : views) out.push_back(dnsx::view_display(v));
  return out;
}

// On Linux the loopback route answers 127.0.0.0/8 from 127.0.0.1, which gives every class
// without leaving the machine: 127.0.0.1 is this, 127.0.0.2 the same /24, 127.1.0.1 routed.
TEST(ResolveViews, RanksByRouteThenLaterRowFirst) {
  // The ten rows cover every route class, a padded value, names differing only in case, a
  // duplicate address, a tombstone and a cycle back to phonebook.
  TempRoot root;
  const std::string path = root.file("dns.qrm");
  write_dns(path,
            {
                {"phonebook", "no-such-host.invalid:80", "wan"},  // 0
                {"phonebook", "127.1.0.1:9", "far"},              // 1
                {"phonebook", "door"},                            // 2
                {"phonebook", " 127.0.0.2:9\t", "lan"},           // 3
                {"phonebook", "127.0.0.1:9", "lo"},               // 4
                {"door", "127.0.0.3:9", "lan2"},                  // 5
                {"Door", "127.0.0.1:9", "dup"},                   // 6: same address as row 4
                {"door", "127.0.0.1:10"},                         // 7
                {"phonebook", "127.0.0.1:11", "old", true},       // 8: tombstoned
                {"DOOR", "phonebook"},                            // 9: back to a visited name
            },
            /*with_scope=*/true);
  // Asking in upper case still finds phonebook. Views are ordered by route class (this,
  // site-local, routed, no route), and within a class the later row comes first: row 7 before row
  // 4, row 5 before row 3. Row 3's value appears trimmed, row 6's duplicate address does not
  // appear again and row 4's scope "lo" is kept, row 8 is absent, and row 9's return to phonebook
  // ends the walk.
  auto views = dnsx::resolve_views(path, "PHONEBOOK");
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(displays(*views), (std::vector<std::string>{
                                  "127.0.0.1:10 (-, this)",
                                  "127.0.0.1:9 (lo, this)",
                                  "127.0.0.3:9 (lan2, site-local)",
                                  "127.0.0.2:9 (lan, site-local)",
                                  "127.1.0.1:9 (far, routed)",
                                  "no-such-host.invalid:80 (wan, no route)",
                              }));
  EXPECT_EQ((*views)[0].route, RouteClass::kThis);
  EXPECT_EQ((*views)[5].route, RouteClass::kNoRoute);
}

// Sixteen names is the longest chain that still resolves, and without a scope column the view's
// scope is empty.
TEST(ResolveViews, SixteenNamesAndNoScopeColumn) {
  TempRoot root;
  const std::string path = root.file("dns.qrm");
  write_dns(path, chain(16));
  auto views = dnsx::resolve_views(path, "n0");
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].address, "127.0.0.1:9");
  EXPECT_EQ((*views)[0].scope, "");
  EXPECT_EQ((*views)[0].route, RouteClass::kThis);
}

// Both entry points give the same texts: a missing file is an open I/O error, an unreadable file
// is some other QRM_E_ code, and a table lacking name or value is a schema error. Each text says
// dns.qrm whatever file was opened.
TEST(DnsTable, OpenAndSchemaErrors) {
  TempRoot root;
  const std::string missing = root.file("dns.qrm");
  EXPECT_EQ(dnsx::resolve_first(missing, "phonebook").error(), "open dns.qrm: QRM_E_IO");
  EXPECT_EQ(dnsx::resolve_views(missing, "phonebook").error(), "open dns.qrm: QRM_E_IO");

  const std::string garbage = root.file("garbage.qrm");
  // A file of 9000 repeated letters is no valid table, so the open fails with a code other than
  // plain I/O.
  std::ofstream(garbage) << std::string(9000, 'q');
  auto bad = dnsx::resolve_first(garbage, "phonebook");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("open dns.qrm: QRM_E_")) << bad.error();
  EXPECT_NE(bad.error(), "open dns.qrm: QRM_E_IO");

  const std::string other = root.file("other.qrm");
  {
    std::vector<qrm::FieldSpec> fields{chassis::text_field("name"), chassis::text_field("target")};
    ASSERT_TRUE(qrm::create_table(other, fields, 4));
  }
  EXPECT_EQ(dnsx::resolve_first(other, "phonebook").error(), "dns.qrm lacks name/value");
  EXPECT_EQ(dnsx::resolve_views(other, "phonebook").error(), "dns.qrm lacks name/value");
}

}  // namespace
