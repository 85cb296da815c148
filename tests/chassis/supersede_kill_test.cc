// Crash safety of superseding a table: a child process superseding a narrow table by the wide
// layout is killed with SIGKILL at a random moment of the migration. After every kill the table
// at the path must open and hold every live row of the old table, in the old layout or the new
// one, every name set aside must be the whole old table, and a new attempt must finish the
// migration. CHASSIS_KILLS sets the number of kills (40 by default); the random seed is printed
// and QRM_TEST_SEED repeats a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/chassis/chassis_fixture.h"
#include "tests/chassis/kill_tables.h"
#include "tests/support/child_environment.h"
#include "tests/support/seed.h"

namespace chassis::testing {
namespace {

using namespace std::chrono_literals;

using Rows = std::vector<std::pair<std::int64_t, std::string>>;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  auto text = platform::get_env(name);
  return text && !text->empty() ? std::stoull(*text) : fallback;
}

void make_narrow_table(const std::string& path) {
  auto made = create_table_with(path, narrow_fields(), kKillRows, [](TableWriter& writer) {
    for (std::uint64_t n = 0; n < kKillRows; ++n) {
      const std::string name = kill_row_name(n);
      const qrm::Value row[] = {qrm::Value::variable(name),
                                qrm::Value::signed64(static_cast<std::int64_t>(n))};
      if (auto appended = writer.append(row); !appended) {
        return std::expected<void, StoreError>(std::unexpected(appended.error()));
      }
    }
    return std::expected<void, StoreError>();
  });
  ASSERT_TRUE(made && *made);
  auto dead = write_and_commit(path, [](TableWriter& writer) {
    for (std::uint64_t n = 0; n < kKillRows; ++n) {
      if (!kill_row_dead(n)) continue;
      if (auto gone = writer.tombstone(n); !gone) return gone;
    }
    return std::expected<void, StoreError>();
  });
  ASSERT_TRUE(dead);
}

Rows expected_rows() {
  Rows rows;
  for (std::uint64_t n = 0; n < kKillRows; ++n) {
    if (!kill_row_dead(n)) rows.emplace_back(static_cast<std::int64_t>(n), kill_row_name(n));
  }
  return rows;
}

// The live rows of the table at path, read by column name; the number of its columns.
std::pair<Rows, std::size_t> live_rows(const std::string& path) {
  auto table = read_table(path);
  if (!table) {
    ADD_FAILURE() << path << ": " << store_failure(table.error());
    return {};
  }
  const auto n = qrm::field_position(*table, "n");
  const auto name = qrm::field_position(*table, "name");
  Rows rows;
  for_each_live_row(*table, [&](const RowReader& row) {
    rows.emplace_back(row.i64(n).value_or(-1), row.text(name).value_or("?"));
  });
  return {std::move(rows), table->fields().size()};
}

// What the child printed, and whether the kill ended it (rather than its own end).
struct ChildRun {
  std::string out;
  bool killed = false;
};

// Starts the child on path and, once it reaches the migration, kills it after kill_after (or
// lets it finish).
ChildRun run_child(const std::string& path, std::optional<std::chrono::microseconds> kill_after) {
  auto options = test_support::clean_child(CHASSIS_STORE_CHILD, {"supersede", path});
  options.pipe_stdin = false;
  options.pipe_stderr = false;
  auto child = platform::Child::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  ChildRun run;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (run.out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    auto got = child->read_stdout(run.out, 100ms);
    if (!got || *got == platform::ReadOutcome::kEnd) break;
  }
  if (kill_after) {
    const auto stop_at = std::chrono::steady_clock::now() + *kill_after;
    while (std::chrono::steady_clock::now() < stop_at) {
      auto got = child->read_stdout(run.out, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 stop_at - std::chrono::steady_clock::now()));
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    run.killed = !child->kill().exited;
  }
  for (;;) {
    auto got = child->read_stdout(run.out, 30000ms);
    if (!got || *got != platform::ReadOutcome::kData) break;
  }
  auto status = child->wait(30000ms);
  EXPECT_TRUE(status && *status) << "the child did not end";
  return run;
}

class SupersedeKill : public ChassisRoot {};

TEST_F(SupersedeKill, KilledMigrationLeavesTheOldTableOrTheWholeNewOne) {
  const std::uint64_t kills = env_number("CHASSIS_KILLS", 40);
  std::mt19937_64 rng(test_support::test_seed());
  const Rows expected = expected_rows();

  // How long a migration takes when left alone: the kills are spread over that time.
  const std::string first = file("calibrate.qrm");
  make_narrow_table(first);
  const ChildRun whole = run_child(first, std::nullopt);
  long long took_us = 0;
  ASSERT_EQ(std::sscanf(whole.out.c_str(), "S\nD replaced %lld", &took_us), 1) << whole.out;
  ASSERT_EQ(live_rows(first), std::make_pair(expected, std::size_t{3}));

  std::uint64_t left_old = 0, left_new = 0, asides = 0, cut_short = 0;
  for (std::uint64_t kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const std::string name = "t" + std::to_string(kill) + ".qrm";
    const std::string path = file(name);
    make_narrow_table(path);
    const auto after = std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, took_us + took_us / 4)(rng));
    const ChildRun run = run_child(path, after);
    ASSERT_EQ(run.out.find('E'), std::string::npos) << run.out;
    if (run.killed && run.out.find('D') == std::string::npos) ++cut_short;

    const auto [rows, columns] = live_rows(path);
    ASSERT_EQ(rows, expected);
    ASSERT_TRUE(columns == 2 || columns == 3) << columns;
    ++(columns == 2 ? left_old : left_new);
    auto names = platform::list_directory(root());
    ASSERT_TRUE(names.has_value());
    for (const std::string& other : *names) {
      if (!other.starts_with(name + ".pre-" + std::string(kKillWhat) + "-")) continue;
      ++asides;
      auto aside = read_table(file(other));
      ASSERT_TRUE(aside.has_value()) << other;
      EXPECT_EQ(aside->record_count(), kKillRows) << other;
      EXPECT_EQ(live_rows(file(other)), std::make_pair(expected, std::size_t{2})) << other;
    }

    // A later attempt finishes what the killed one began, clearing what it left half-built.
    auto again = supersede_table(path, kKillWhat, wide_fields(), 16);
    ASSERT_TRUE(again.has_value()) << located_error(again.error());
    EXPECT_EQ(live_rows(path), std::make_pair(expected, std::size_t{3}));
    EXPECT_FALSE(platform::path_exists(path + "." + std::string(kKillWhat) + "-next"));
    if (HasFatalFailure()) return;
  }
  std::printf(
      "supersede kills: %llu landed before the migration ended; %llu left the old table at the "
      "path, %llu the new one; %llu aside names\n",
      static_cast<unsigned long long>(cut_short), static_cast<unsigned long long>(left_old),
      static_cast<unsigned long long>(left_new), static_cast<unsigned long long>(asides));
}

}  // namespace
}  // namespace chassis::testing
