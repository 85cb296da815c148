/*
 * Tests program_path, which turns a crate name into a path under the chassis root. It takes the
 * bin column of the first live crates.qrm row whose crate matches exactly. Backslashes become
 * slashes, and relative values are joined to the root. With no table, no bin column or no match it
 * gives root/bin/NAME.
 */
#include "chassis/programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chassis/tables.h"
#include "qrm-core/write.h"
#include "tests/chassis/chassis_fixture.h"

namespace {

using chassis::testing::ChassisRoot;
using ProgramPath = ChassisRoot;

// One crates.qrm row; a dead one is tombstoned right after its own commit.
struct Crate {
  const char* crate;
  const char* bin;
  bool dead = false;
};

// Commits each row before any tombstone of it. ASSERT failures return only from this helper, and
// the calling test carries on.
void write_crates(const std::string& path, const std::vector<Crate>& crates,
                  const char* bin_column = "bin") {
  const qrm::FieldSpec fields[] = {chassis::text_field("crate"), chassis::text_field(bin_column)};
  auto writer = qrm::create_table(path, fields, 4);
  ASSERT_TRUE(writer);
  for (const Crate& c : crates) {
    const qrm::Value row[] = {qrm::Value::variable(c.crate), qrm::Value::variable(c.bin)};
    auto appended = qrm::append_row(*writer, row);
    ASSERT_TRUE(appended);
    ASSERT_TRUE(qrm::commit(*writer));
    if (c.dead) {
      ASSERT_TRUE(qrm::tombstone_row(*writer, *appended));
    }
  }
  ASSERT_TRUE(qrm::commit(*writer));
}

TEST_F(ProgramPath, FallsBackToTheBinDirectory) {
  EXPECT_EQ(chassis::program_path("coffer"), root() + "/bin/coffer");  // no crates.qrm

  write_crates(file("crates.qrm"), {{"coffer", "tools/coffer"}}, "path");  // no bin column
  EXPECT_EQ(chassis::program_path("coffer"), root() + "/bin/coffer");
}

TEST_F(ProgramPath, FirstLiveRowOfTheCrateGivesItsBin) {
  write_crates(file("crates.qrm"), {
                                       {"coffer", "tools\\coffer"},
                                       {"waymark", "/opt/fleet\\bin/waymark"},
                                       {"harrow", "E:/x/y.exe"},
                                       {"orvaned", "old/orvaned", /*dead=*/true},
                                       {"orvaned", "desk/orvaned"},
                                       {"orvaned", "later/orvaned"},
                                       {"tarnwick", "\\srv\\tarnwick"},
                                   });
  // orvaned skips its dead first row and takes the earliest live one over the later. tarnwick's
  // leading backslash becomes a leading slash and so an absolute path.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"coffer", root() + "/tools/coffer"},  {"waymark", "/opt/fleet/bin/waymark"},
      {"harrow", root() + "/E:/x/y.exe"},  // a drive letter means nothing here
      {"orvaned", root() + "/desk/orvaned"}, {"tarnwick", "/srv/tarnwick"},
      {"COFFER", root() + "/bin/COFFER"},  // crate names compare exactly
      {"missing", root() + "/bin/missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(chassis::program_path(c.name), c.path) << c.name;
}

}  // namespace
