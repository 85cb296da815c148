// The spoke's start-up pull, on a thread of its own.
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/replication/replication.h"
#include "wire/text.h"

namespace tarnwick_mcp {

// Both the StartupPull and the pull thread hold this through shared_ptr, so the flag outlives
// whichever of them ends first.
struct StartupPull::Shared {
  std::atomic<bool> finished{false};
};

namespace {

void diagnose(const std::string& line) {
  platform::write_standard_error("tarnwick-mcp: " + line + "\n");
}

// Runs on the spawned thread and owns the vector moved into it. Tabs in each report line are shown
// as " · ", so "a\tb" is written as "a · b".
void pull_at_start(std::vector<std::string> tables) {
  PullReport report = pull_tables(tables, std::nullopt);
  for (const std::string& line : report.lines) {
    std::string shown;
    for (char c : line) {
      if (c == '\t') {
        shown += " · ";
      } else {
        shown += c;
      }
    }
    diagnose("dnx pull " + shown);
  }
  if (report.not_landed > 0) {
    diagnose("dnx pull: " + std::to_string(report.not_landed) +
             " table(s) did not land at start; the dnx-pull aura owns the retry");
  }
}

}  // namespace

std::expected<StartupPull, std::string> StartupPull::start() {
  // dns is always pulled. plans and livery are added only when VELMARA_CAP holds something other
  // than white space; for example, a cap of "  " trims to empty and leaves only dns.
  std::vector<std::string> tables = {"dns"};
  auto cap = platform::get_env("VELMARA_CAP");
  if (cap && !wire::trim(*cap).empty()) {
    tables.insert(tables.end(), {"plans", "livery"});
  } else {
    diagnose(
        "no VELMARA_CAP; dns pulls capless over /dnx, plans and livery held until a cap is "
        "present");
  }
  auto shared = std::make_shared<Shared>();
  try {
    // If the thread cannot start, std::thread throws std::system_error; the catch below turns that
    // into an error value.
    std::thread thread([shared, tables = std::move(tables)]() mutable {
      pull_at_start(std::move(tables));
      // The flag is set only after every diagnostic line has been written, and the release store
      // pairs with the acquire loads below.
      shared->finished.store(true, std::memory_order_release);
    });
    return StartupPull(std::move(shared), std::move(thread));
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
}

// A finished thread is joined. One still running is detached, so destroying the handle neither
// waits on the pull nor destroys a joinable std::thread.
StartupPull::~StartupPull() {
  if (!thread_.joinable()) return;
  if (shared_->finished.load(std::memory_order_acquire)) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// Once the pull is done, the exit code is returned normally. Otherwise std::_Exit ends the process
// at once, skipping destructors and atexit handlers, so the running thread is never waited on.
int StartupPull::leave(int exit_code) {
  if (shared_->finished.load(std::memory_order_acquire)) return exit_code;
  // Standard output and error are written unbuffered, so nothing is lost by leaving now; the
  // pull's table writes are either committed or abandoned, as after any kill.
  std::_Exit(exit_code);
}

}  // namespace tarnwick_mcp
