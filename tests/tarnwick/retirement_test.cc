/*
 * Checks how retired and superseded lines are resolved and listed. Ledgers are tables whose rows
 * name an old line, an optional successor and an optional reason. read_ledgers gathers the further
 * ledgers beside the directory in path order, then the directory's own ledger last, and
 * retirement_maps folds those entries into successor and reason maps. resolve_current and
 * current_lines use those maps to decide which line a key reaches and which lines are listed.
 * Helpers write ledger rows straight into the store, so each scenario is set up from rows alone.
 */
#include "tarnwick/retirement.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "chassis/tables.h"
#include "platform/file.h"
#include "tests/tarnwick/directory_fixture.h"

namespace tarnwick {
namespace {

// A ledger row as some other writer of the phone records it; `was` may be null to stand for a
// row that names no 16-byte line.
struct LedgerRow {
  std::optional<Bcid> was;
  // A missing successor writes a null cell, and such a row may still carry a reason.
  std::optional<Bcid> successor;
  std::optional<std::string> reason;
};

class RetirementTest : public testing::DirectoryTest {
 protected:
  // A directory of its own per name, so that one test can hold several scenarios side by side
  // (each directory's ledgers are named from its stem).
  Directory directory_named(const std::string& stem) {
    // Each stem gets its own directory file, so ledgers named from it do not clash between
    // scenarios.
    auto directory = open_directory(file(stem + ".qrm"));
    EXPECT_TRUE(directory.has_value());
    return directory.value_or(Directory{file(stem + ".qrm")});
  }

  static Line enroll(const Directory& directory, std::string_view name) {
    // Every line is enrolled as kind "agent" with no seat at time 1. A failed enroll yields an
    // empty Line.
    auto enrolled = enroll_line(directory, name, "agent", std::nullopt, 1);
    EXPECT_TRUE(enrolled.has_value()) << enrolled.error();
    return enrolled ? enrolled->line : Line{};
  }

  // Appends rows to the ledger at path, creating it (with or without the reason column) first.
  static void write_ledger(const std::string& path, const std::vector<LedgerRow>& rows,
                           bool with_reason = true) {
    // The table is created only on first use. Later calls append to the existing ledger with the
    // layout it already has.
    if (!platform::path_exists(path)) {
      // The successor goes in the column named line, and the retired id goes in was.
      std::vector<qrm::FieldSpec> fields = {chassis::fixed_bytes_field("line", 16, true),
                                            chassis::fixed_bytes_field("was", 16, true),
                                            chassis::timestamp_field("at")};
      // Without the reason column each row carries three cells, as in older ledgers.
      if (with_reason) fields.push_back(chassis::text_field("reason", true));
      ASSERT_TRUE(qrm::create_table(path, fields, 16).has_value());
    }
    auto writer = qrm::open_writer(path);
    ASSERT_TRUE(writer.has_value());
    for (const LedgerRow& row : rows) {
      std::vector<qrm::Value> values = {
          row.successor ? qrm::Value::fixed(*row.successor) : qrm::Value::null(),
          row.was ? qrm::Value::fixed(*row.was) : qrm::Value::null(), qrm::Value::signed64(7)};
      if (with_reason) {
        values.push_back(row.reason ? qrm::Value::variable(*row.reason) : qrm::Value::null());
      }
      ASSERT_TRUE(qrm::append_row(*writer, values).has_value());
    }
    ASSERT_TRUE(qrm::commit(*writer).has_value());
  }

  static std::string main_ledger(const Directory& directory) {
    // The main ledger's path comes from the directory's path and the "-was.qrm" suffix.
    return companion_path(directory.path, "-was.qrm");
  }
};

std::vector<std::string> names_of(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(line.name);
  return out;
}

// What resolving a key gave: the resolved line's name, "(none)", or "!" and the error.
std::string resolved(const Directory& directory, std::string_view key) {
  // The "!" prefix keeps an error apart from any line name or "(none)".
  auto found = resolve_current(directory, key);
  if (!found) return "!" + found.error();
  return *found ? (*found)->name : "(none)";
}

Bcid id(std::uint8_t n) {
  Bcid b{};
  b[0] = n;
  return b;
}

// follow_successors walks the map until an id has no successor or an id comes up a second time,
// and returns that id. From 1 in tail_loop the walk is 1, 2, 5, 2, so it stops at 2. An id absent
// from the map returns itself.
TEST(FollowSuccessors, StopsAtTheEndOrAtTheFirstIdReachedTwice) {
  const std::map<Bcid, Bcid> chain = {{id(1), id(2)}, {id(2), id(4)}};
  const std::map<Bcid, Bcid> loop = {{id(1), id(2)}, {id(2), id(1)}};
  const std::map<Bcid, Bcid> tail_loop = {{id(1), id(2)}, {id(2), id(5)}, {id(5), id(2)}};
  const std::map<Bcid, Bcid> self = {{id(3), id(3)}};
  struct Case {
    const std::map<Bcid, Bcid>* map;
    std::uint8_t from;
    std::uint8_t to;
  } cases[] = {
      {&chain, 1, 4}, {&chain, 2, 4},     {&chain, 9, 9},     {&loop, 1, 1},
      {&loop, 2, 2},  {&tail_loop, 1, 2}, {&tail_loop, 5, 5}, {&self, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(follow_successors(id(c.from), *c.map), id(c.to)) << int(c.from);
  }
  EXPECT_EQ(follow_successors(id(1), {}), id(1));
}

// Entries apply in order: a later successor replaces an earlier one. An entry with no successor or
// no reason leaves that part as it was, so id(1) keeps 2 and gains "gone".
TEST(RetirementMaps, LaterEntriesReplaceAndMissingPartsKeepWhatWasThere) {
  const std::vector<LedgerEntry> entries = {
      {id(1), id(2), std::nullopt},
      {id(1), std::nullopt, "gone"},  // adds a reason, keeps the successor
      {id(3), id(4), "first"},
      {id(3), id(5), "second"},
  };
  const RetirementMaps maps = retirement_maps(entries);
  EXPECT_EQ(maps.successors, (std::map<Bcid, Bcid>{{id(1), id(2)}, {id(3), id(5)}}));
  EXPECT_EQ(maps.reasons, (std::map<Bcid, std::string>{{id(1), "gone"}, {id(3), "second"}}));
}

TEST_F(RetirementTest, SupersessionAndRetirementScenarios) {
  // Lines a, b, d, e are enrolled in every scenario; z is an identity with no line.
  struct Case {
    const char* title;
    std::vector<std::tuple<char, char, const char*>> entries;  // was, successor or 0, reason
    std::vector<std::pair<const char*, const char*>> resolutions;
    std::vector<std::string> listed;
  } cases[] = {
      {"no ledger", {}, {{"a", "a"}, {"b", "b"}, {"nobody", "(none)"}}, {"a", "b", "d", "e"}},
      {"a superseded by b", {{'a', 'b', nullptr}}, {{"a", "b"}, {"b", "b"}}, {"b", "d", "e"}},
      {"chain a, b, d",
       {{'a', 'b', nullptr}, {'b', 'd', nullptr}},
       {{"a", "d"}, {"b", "d"}},
       {"d", "e"}},
      {"a and b point at each other",
       {{'a', 'b', nullptr}, {'b', 'a', nullptr}},
       {{"a", "a"}, {"b", "b"}},
       {"a", "b", "d", "e"}},
      {"a leads into the loop of b and e",
       {{'a', 'b', nullptr}, {'b', 'e', nullptr}, {'e', 'b', nullptr}},
       {{"a", "b"}, {"b", "b"}, {"e", "e"}},
       {"b", "d", "e"}},
      {"successor is no line",
       {{'a', 'z', nullptr}},
       {{"a", "!supersession points to a missing directory line"}, {"b", "b"}},
       {"a", "b", "d", "e"}},
      {"a retired", {{'a', 0, "left the fleet"}}, {{"a", "a"}}, {"b", "d", "e"}},
      {"retired with a successor still resolves to itself",
       {{'a', 'b', "merged"}},
       {{"a", "a"}},
       {"b", "d", "e"}},
  };
  // Outcomes across the cases: members of a loop each resolve to themselves and stay listed. A
  // line leading into a loop resolves to the first id reached twice and drops from the list. A
  // retired line resolves to itself but is not listed, even with a successor. A successor that is
  // no line makes resolution fail, while listing keeps a.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const Directory directory = directory_named("case" + std::to_string(n++));
    std::map<char, Bcid> ids;
    for (char name : std::string("abde")) ids[name] = enroll(directory, std::string(1, name)).bcid;
    // z has a bcid but no enrolled line, so a successor can point at nothing.
    ids['z'] = line_bcid("z", "agent", std::nullopt);

    std::vector<LedgerRow> rows;
    // A successor written as 0 in the table becomes a row with a null successor.
    for (const auto& [was, to, reason] : c.entries) {
      rows.push_back({ids[was], to ? std::optional<Bcid>(ids[to]) : std::nullopt,
                      reason ? std::optional<std::string>(reason) : std::nullopt});
    }
    // With no entries no ledger file is written, so the first case reads none.
    if (!rows.empty()) write_ledger(main_ledger(directory), rows);

    for (const auto& [key, expected] : c.resolutions) {
      EXPECT_EQ(resolved(directory, key), expected) << key;
    }
    auto listed = current_lines(directory);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(names_of(*listed), c.listed);
  }
}

// Entries list the further ledger first and the main ledger last, so the main ledger's rows
// decide. a ends at e. d keeps e as its successor but, being retired, resolves to itself.
TEST_F(RetirementTest, FurtherLedgersComeFirstAndTheMainLedgerDecidesLast) {
  const Directory directory = open();
  const Line a = enroll(directory, "a");
  const Line b = enroll(directory, "b");
  const Line d = enroll(directory, "d");
  const Line e = enroll(directory, "e");
  // An older ledger without the reason column: successors only.
  write_ledger(file("tarnwick-was@user@example.com.qrm"),
               {{a.bcid, b.bcid, {}}, {d.bcid, e.bcid, {}}},
               /*with_reason=*/false);
  write_ledger(main_ledger(directory), {{a.bcid, e.bcid, {}}, {d.bcid, {}, "retired"}});

  auto entries = read_ledgers(directory);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].successor, b.bcid);
  EXPECT_FALSE((*entries)[0].reason.has_value());
  EXPECT_EQ((*entries)[3].reason, "retired");

  const RetirementMaps maps = retirement_maps(*entries);
  EXPECT_EQ(maps.successors.at(a.bcid), e.bcid);  // the main ledger's successor replaces
  EXPECT_EQ(maps.successors.at(d.bcid), e.bcid);  // a reason alone keeps the successor
  EXPECT_EQ(maps.reasons.at(d.bcid), "retired");
  EXPECT_EQ(resolved(directory, "a"), "e");
  EXPECT_EQ(resolved(directory, "d"), "d");
  auto listed = current_lines(directory);
  ASSERT_TRUE(listed.has_value());
  // a leads elsewhere and d is retired, leaving b and e.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"b", "e"}));
}

TEST_F(RetirementTest, FurtherLedgersAreReadInPathOrderAndOthersIgnored) {
  const Directory directory = open();
  const Line a = enroll(directory, "a");
  const Line b = enroll(directory, "b");
  const Line d = enroll(directory, "d");
  // Sorted by path "@b" comes after "@a" and so decides.
  write_ledger(file("tarnwick-was@b.qrm"), {{a.bcid, d.bcid, {}}});
  write_ledger(file("tarnwick-was@a.qrm"), {{a.bcid, b.bcid, {}}});
  // Files that are no further ledgers; none of them would open as a table.
  for (const char* other : {"tarnwick-wasx.qrm", "tarnwick-was@x.txt", "other@x.qrm",
                            "tarnwick-was@y.QRM", "tarnwick-was.qrm.bak"}) {
    // Each name lacks the "@", has another prefix or extension, differs in case, or carries an
    // extra suffix. Reading any of them would fail, as an unreadable ledger does below.
    std::ofstream(file(other)) << "not a table";
  }
  // A folder with a ledger-like name is skipped too.
  std::filesystem::create_directory(file("tarnwick-was@folder.qrm"));

  auto entries = read_ledgers(directory);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  // Entries follow path order, not write order: @b was written first but is read second.
  EXPECT_EQ((*entries)[0].successor, b.bcid);
  EXPECT_EQ((*entries)[1].successor, d.bcid);
  EXPECT_EQ(resolved(directory, "a"), "d");
  for (const char* other : {"tarnwick-wasx.qrm", "other@x.qrm", "tarnwick-was@folder.qrm"}) {
    std::filesystem::remove(file(other));
  }
}

// A row with a null was is dropped. A row with a was and nothing else is still kept, with neither
// successor nor reason.
TEST_F(RetirementTest, RowsWhoseWasIsNotALineIdAreSkipped) {
  const Directory directory = open();
  const Line a = enroll(directory, "a");
  const Line b = enroll(directory, "b");
  write_ledger(main_ledger(directory), {{std::nullopt, b.bcid, "no was"}, {a.bcid, {}, {}}});
  auto entries = read_ledgers(directory);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].was, a.bcid);
  EXPECT_FALSE((*entries)[0].successor.has_value());
  EXPECT_FALSE((*entries)[0].reason.has_value());
}

// One further ledger that will not open as a table makes read_ledgers fail with the store's error,
// and resolution and listing return that same error.
TEST_F(RetirementTest, AnUnreadableLedgerFailsEveryResolutionWithTheStoreError) {
  const Directory directory = open();
  enroll(directory, "a");
  std::ofstream(file("tarnwick-was@broken.qrm")) << "not a table";
  auto entries = read_ledgers(directory);
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().starts_with("QRM_E_")) << entries.error();
  EXPECT_EQ(resolved(directory, "a"), "!" + entries.error());
  auto listed = current_lines(directory);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), entries.error());
  // A key that resolves to nothing never reaches the ledgers.
  EXPECT_EQ(resolved(directory, "nobody"), "(none)");
  std::filesystem::remove(file("tarnwick-was@broken.qrm"));
}

TEST_F(RetirementTest, DirectoryErrorsAreReturnedAsTheyAre) {
  // The directory's folder does not exist, so both calls fail on the directory itself.
  const Directory missing{file("absent/tarnwick.qrm")};
  EXPECT_EQ(resolved(missing, "a"), "!QRM_E_IO");
  auto listed = current_lines(missing);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "QRM_E_IO");
}

// The stem "\xff" is not UTF-8, so further ledgers starting with "tarnwick-was@" are read instead,
// and a resolves to b.
TEST_F(RetirementTest, AFileNameThatIsNotUtf8UsesTheDefaultLedgerStem) {
  const Directory directory = directory_named("\xff");
  const Line a = enroll(directory, "a");
  const Line b = enroll(directory, "b");
  write_ledger(file("tarnwick-was@u.qrm"), {{a.bcid, b.bcid, {}}});
  EXPECT_EQ(resolved(directory, "a"), "b");
}

}  // namespace
}  // namespace tarnwick
