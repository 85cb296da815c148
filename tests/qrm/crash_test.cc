// Crash safety: a writer process is killed with SIGKILL at random moments while it appends,
// grows, tombstones and commits. After every kill the table must open for reading and for
// writing, every row committed before the kill must be intact, no uncommitted row may be
// visible, and the digest in the current commit's trailer must be the table's digest.
// QRM_CRASH_KILLS sets the number of kills (100 by default). Every random choice, the
// parent's and the writer's, comes from the test's seed (see tests/support/seed.h).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"
#include "tests/support/child_environment.h"
#include "tests/support/seed.h"

namespace qrm {
namespace {

using namespace std::chrono_literals;

struct Reported {
  std::uint64_t opened = 0;
  std::uint64_t confirmed = 0;  // the last "C"
  std::uint64_t attempted = 0;  // the last "A"
  bool any_commit_line = false;
  std::string error;
};

// Folds the child's report lines into what the parent knows. Tombstones since the last
// completed commit stay in `in_flight` across kills until a commit completes.
void fold(const std::string& text, Reported& r, std::set<std::uint64_t>& in_flight) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 3) continue;  // a line cut by the kill
    if (line[0] == 'E') {
      r.error = line;
      continue;
    }
    const std::uint64_t n = std::stoull(line.substr(2));
    switch (line[0]) {
      case 'O':
        r.opened = r.confirmed = r.attempted = n;
        break;
      case 'T':
        in_flight.insert(n);
        break;
      case 'A':
        r.attempted = n;
        break;
      case 'C':
        r.confirmed = n;
        r.any_commit_line = true;
        in_flight.clear();
        break;
    }
  }
}

// Everything that must hold after a kill; in_flight is cut to the tombstones still waiting.
void verify_after_kill(const std::string& path, std::uint64_t confirmed, std::uint64_t attempted,
                       std::set<std::uint64_t>& in_flight, int kill) {
  SCOPED_TRACE("kill " + std::to_string(kill));
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value()) << error_name(table.error());
  const std::uint64_t rows = table->record_count();
  ASSERT_GE(rows, confirmed);  // nothing committed was lost
  ASSERT_LE(rows, attempted);  // nothing uncommitted is visible
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto state = check_row(*table, r);
    ASSERT_TRUE(state.has_value()) << "row " << r << ": " << error_name(state.error());
    if (*state == RowState::kTombstoned) {
      ASSERT_EQ(r % 11, 5u) << "row " << r << " was never tombstoned";
    }
    ASSERT_TRUE(test::row_matches(*table, r, r)) << "row " << r;
  }
  EXPECT_TRUE(test::commit_digest_holds(*table, in_flight));
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.has_value()) << error_name(writer.error());
  EXPECT_EQ(writer->state().record_count, rows);
}

TEST(QrmCrash, KilledWriterLeavesEveryCommittedRowAndNothingElse) {
  int kills = 100;
  if (auto env = platform::get_env("QRM_CRASH_KILLS"); env && !env->empty()) {
    kills = std::stoi(*env);
  }
  test::TempDir dir;
  std::mt19937_64 rng(test_support::test_seed());
  std::string path;
  std::uint64_t confirmed = 0, attempted = 0;
  std::set<std::uint64_t> in_flight;
  std::uint64_t commits_seen = 0;
  for (int kill = 0; kill < kills; ++kill) {
    // A fresh file every 25 kills, so that growth from a small capacity recurs.
    if (kill % 25 == 0) {
      path = dir.path("crash" + std::to_string(kill / 25) + ".qrm");
      confirmed = attempted = 0;
      in_flight.clear();
    }
    platform::SpawnOptions options =
        test_support::clean_child(QRM_TEST_CHILD, {"crash", path, std::to_string(rng())});
    options.pipe_stdin = false;
    options.pipe_stderr = false;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;

    // Wait for the open (so kills land in appends, growth and commits), then let it run. One
    // kill in four also waits for a commit: a fresh table's first commit ends a bulk load that
    // a slow machine may not finish within any random run, and without a commit no kill has
    // committed rows at stake.
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    const std::string_view wait_for = kill % 4 == 0 ? "\nC " : "\n";
    while (out.find(wait_for) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      auto got = child->read_stdout(out, 100ms);
      ASSERT_TRUE(got.has_value());
      if (*got == platform::ReadOutcome::kEnd) break;
    }
    const auto run_for =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
    const auto stop_at = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < stop_at) {
      auto got = child->read_stdout(out, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             stop_at - std::chrono::steady_clock::now()));
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    const platform::ExitStatus status = child->kill();
    for (;;) {
      auto got = child->read_stdout(out, 1000ms);
      if (!got || *got != platform::ReadOutcome::kData) break;
    }

    Reported reported{confirmed, confirmed, attempted};
    reported.attempted = std::max(attempted, confirmed);
    fold(out, reported, in_flight);
    ASSERT_TRUE(reported.error.empty()) << reported.error;
    ASSERT_FALSE(status.exited) << "the writer stopped by itself with " << status.code;
    if (reported.any_commit_line) ++commits_seen;
    confirmed = reported.confirmed;
    attempted = std::max(reported.attempted, confirmed);
    verify_after_kill(path, confirmed, attempted, in_flight, kill);
    if (HasFatalFailure()) return;
    // What the file holds now is the baseline for the next writer.
    confirmed = attempted = open_table(path)->record_count();
  }
  EXPECT_GT(commits_seen, 0u);
}

// A creator killed at any moment leaves at each table path either nothing or a complete
// table: never a half-made file that would refuse every later open and creation.
TEST(QrmCrash, KilledCreatorLeavesNoHalfMadeTable) {
  std::mt19937_64 rng(test_support::test_seed());
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    test::TempDir dir;
    platform::SpawnOptions options =
        test_support::clean_child(QRM_TEST_CHILD, {"create", dir.path("")});
    options.pipe_stdin = false;
    options.pipe_stderr = false;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string out;
    const auto stop_at =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 40000)(rng));
    while (std::chrono::steady_clock::now() < stop_at) {
      auto got = child->read_stdout(out, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             stop_at - std::chrono::steady_clock::now()));
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    const platform::ExitStatus status = child->kill();
    ASSERT_FALSE(status.exited) << "the creator stopped by itself: " << out;
    auto names = platform::list_directory(dir.path(""));
    ASSERT_TRUE(names.has_value());
    for (const std::string& name : *names) {
      if (!name.ends_with(".qrm")) continue;  // a file still being built under its own name
      auto writer = qrm::open_writer(dir.path(name));
      EXPECT_TRUE(writer.has_value())
          << name << ": " << (writer ? std::string_view() : qrm::error_name(writer.error()));
      // The name is free for a new table only while no table holds it.
      EXPECT_FALSE(qrm::create_table(dir.path(name), qrm::test::heap_schema(), 4).has_value());
    }
  }
}

TEST(QrmCrash, SecondWriterInAnotherProcessIsRefusedWhileReadersRead) {
  test::TempDir dir;
  const std::string path = dir.path("held.qrm");
  {
    auto writer = create_table(path, test::heap_schema(), 4);
    ASSERT_TRUE(writer.has_value());
    const test::HeapRow row(1);
    ASSERT_TRUE(append_row(*writer, row.values()).has_value());
    ASSERT_TRUE(commit(*writer).has_value());
  }
  platform::SpawnOptions options = test_support::clean_child(QRM_TEST_CHILD, {"hold", path});
  options.pipe_stderr = false;
  auto child = platform::Child::spawn(options);
  ASSERT_TRUE(child.has_value());
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto got = child->read_stdout(out, 30000ms);
    ASSERT_TRUE(got.has_value() && *got == platform::ReadOutcome::kData) << out;
  }
  ASSERT_EQ(out, "ready\n");
  EXPECT_EQ(open_writer(path).error(), Code::kIo);
  auto table = open_table(path);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(test::row_matches(*table, 0, 1));
  auto mapped = open_mapped(path);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->record_count(), 1u);
  child->close_stdin();
  auto status = child->wait(30000ms);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success());
  EXPECT_TRUE(open_writer(path).has_value());  // the lock went with the process
}

}  // namespace
}  // namespace qrm
