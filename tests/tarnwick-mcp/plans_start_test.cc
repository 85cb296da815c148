// plans.qrm as a start of the server leaves it. A first start killed with SIGKILL at a random
// moment leaves it either absent or seeded with every plan row, never empty, so the next start
// finds it seeded or seeds it (TARNWICK_KILLS sets the number of kills, 25 by default; the
// random seed is printed and QRM_TEST_SEED repeats a run). A table the server cannot
// migrate is left as it is, with one line on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server_process.h"
#include "tarnwick/phone.h"
#include "tests/support/child_environment.h"
#include "tests/support/seed.h"

namespace tarnwick_mcp::testing {
namespace {

using namespace std::chrono_literals;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  auto text = platform::get_env(name);
  return text && !text->empty() ? std::stoull(*text) : fallback;
}

platform::SpawnOptions whoami_on(const std::string& root) {
  auto options = test_support::clean_child(server_binary(), {"whoami"}, {{"DORSK_ROOT", root}});
  options.pipe_stdin = false;
  options.pipe_stderr = false;
  return options;
}

// A root whose role is inferred as the authority (its phonebook is this machine's loopback),
// the one role that seeds plans.qrm, with its directory and companion tables already made: a
// start races for plans.qrm alone.
void make_authority_root(const std::string& root) {
  make_authority(root);
  auto directory = tarnwick::open_directory(platform::join_path(root, "tarnwick.qrm"));
  ASSERT_TRUE(directory.has_value()) << directory.error();
  auto tables = tarnwick::open_phone_tables(*directory);
  ASSERT_TRUE(tables.has_value()) << tables.error();
}

// The live rows of plans.qrm: -1 when it cannot be read.
long long plan_rows(const std::string& root) {
  auto table = chassis::read_table(platform::join_path(root, "plans.qrm"));
  if (!table) return -1;
  long long rows = 0;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader&) { ++rows; });
  return rows;
}

TEST(PlansStart, KilledFirstStartNeverLeavesPlansUnseeded) {
  const std::uint64_t kills = env_number("TARNWICK_KILLS", 25);
  std::mt19937_64 rng(test_support::test_seed());

  // A whole first start: what it seeds and how long it takes, over which the kills are spread.
  TempRoot reference;
  make_authority_root(reference.path());
  const auto began = std::chrono::steady_clock::now();
  auto whole = platform::run_to_end(whoami_on(reference.path()), "", 60s);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(whole && whole->status.success());
  const long long seeded = plan_rows(reference.path());
  ASSERT_GT(seeded, 0);

  int absent = 0;
  for (std::uint64_t kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    TempRoot root;
    make_authority_root(root.path());
    auto child = platform::Child::spawn(whoami_on(root.path()));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const auto after =
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, took.count())(rng));
    std::string out;
    const auto stop_at = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < stop_at) {
      auto got = child->read_stdout(out, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             stop_at - std::chrono::steady_clock::now()));
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    child->kill();

    const std::string plans = platform::join_path(root.path(), "plans.qrm");
    if (platform::path_exists(plans)) {
      EXPECT_EQ(plan_rows(root.path()), seeded);
    } else {
      ++absent;
    }
    auto next = platform::run_to_end(whoami_on(root.path()), "", 60s);
    ASSERT_TRUE(next && next->status.success());
    EXPECT_EQ(plan_rows(root.path()), seeded);
    if (HasFailure()) return;
  }
  std::printf("first start kills: %d left no plans.qrm, %llu a seeded one\n", absent,
              static_cast<unsigned long long>(kills) - absent);
}

// Seats starting at once on a fresh chassis race to create plans.qrm: one creates and seeds
// it, the others find it complete, and all of them see the same plans (a seat that read the
// table before its rows were in would fall to the public plan).
TEST(PlansStart, SeatsStartingAtOnceAgreeOnTheSeededPlans) {
  auto seat_on = [](const std::string& root) {
    auto options = test_support::clean_child(server_binary(), {"whoami"},
                                             {{"DORSK_ROOT", root}, {"ORVANE_PLAN", "user"}});
    options.pipe_stdin = false;
    options.pipe_stderr = false;
    return options;
  };
  TempRoot reference;
  make_authority_root(reference.path());
  auto alone = platform::run_to_end(seat_on(reference.path()), "", 60s);
  ASSERT_TRUE(alone && alone->status.success());
  ASSERT_NE(alone->out.find("plan      user"), std::string::npos) << alone->out;
  const long long seeded = plan_rows(reference.path());
  ASSERT_GT(seeded, 0);

  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempRoot root;
    make_authority_root(root.path());
    std::vector<platform::Child> seats;
    for (int seat = 0; seat < 8; ++seat) {
      auto child = platform::Child::spawn(seat_on(root.path()));
      ASSERT_TRUE(child.has_value()) << child.error().message;
      seats.push_back(std::move(*child));
    }
    for (auto& seat : seats) {
      std::string out;
      for (;;) {
        auto got = seat.read_stdout(out, 30000ms);
        if (!got || *got != platform::ReadOutcome::kData) break;
      }
      auto status = seat.wait(30000ms);
      ASSERT_TRUE(status && *status && (*status)->success());
      EXPECT_EQ(out, alone->out);
    }
    EXPECT_EQ(plan_rows(root.path()), seeded);
  }
}

TEST(PlansStart, AFailedMigrationIsOneLineOnStandardError) {
  TempRoot root;
  const std::string plans = platform::join_path(root.path(), "plans.qrm");
  const qrm::FieldSpec before_ceilings[] = {
      chassis::text_field("kind"), chassis::text_field("name"), chassis::text_field("tools"),
      chassis::text_field("by_cell"), chassis::timestamp_field("at")};
  auto made =
      chassis::create_table_with(plans, before_ceilings, 4, [](chassis::TableWriter& writer) {
        const qrm::Value row[] = {qrm::Value::variable("map"), qrm::Value::variable("robot"),
                                  qrm::Value::variable("user"), qrm::Value::variable("t"),
                                  qrm::Value::signed64(1)};
        auto appended = writer.append(row);
        if (!appended)
          return std::expected<void, chassis::StoreError>(std::unexpected(appended.error()));
        return std::expected<void, chassis::StoreError>();
      });
  ASSERT_TRUE(made && *made);
  // A directory where the migration builds the new table, which it cannot clear away.
  ASSERT_TRUE(platform::make_directory(plans + ".limits-next").has_value());

  platform::SpawnOptions options = whoami_on(root.path());
  options.pipe_stderr = true;
  auto run = platform::run_to_end(options, "", 60s);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->err, "tarnwick-mcp: plans.qrm: QRM_E_IO (Is a directory)\n");
  auto table = chassis::read_table(plans);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->fields().size(), 5u);
  EXPECT_EQ(plan_rows(root.path()), 1);
}

}  // namespace
}  // namespace tarnwick_mcp::testing
