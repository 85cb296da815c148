/*
 * Runs the built server binary for the tests in two ways: run_server feeds it a whole input and
 * collects both streams once it has ended, while Session keeps it running and trades lines with it
 * one at a time. Both build their spawn options through clean_child, so the child's environment
 * comes only from that helper and the test's env. TempRoot gives each test its own directory under
 * the system temporary path and removes it again on destruction. An exit caused by a signal comes
 * back as the negated signal number.
 */
#include "server_process.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/child_environment.h"

namespace tarnwick_mcp::testing {

std::string server_binary() { return TARNWICK_MCP_BIN; }

TempRoot::TempRoot() {
  // Two random_device draws are joined into the name so that tests running side by side are
  // unlikely to pick the same directory.
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("tarnwick-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  path_ = dir.string();
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  std::filesystem::remove_all(path_, ec);
}

Outcome run_server(const std::vector<std::string>& args, const std::string& input, const Env& env) {
  platform::SpawnOptions options = test_support::clean_child(server_binary(), args, env);
  // The sixty seconds bound the whole run, and running past them is reported through timed_out
  // below, not as a spawn failure.
  auto result = platform::run_to_end(options, input, std::chrono::seconds(60));
  if (!result) {
    ADD_FAILURE() << "spawn failed: " << result.error().message;
    // The default Outcome has exit_code -1 and empty streams, so the caller's own exit-code check
    // fails as well.
    return {};
  }
  EXPECT_FALSE(result->timed_out);
  Outcome outcome;
  // A child killed by signal 9 reports -9, which cannot be mistaken for an ordinary exit code such
  // as 0.
  outcome.exit_code = result->status.exited ? result->status.code : -result->status.signal;
  outcome.out = std::move(result->out);
  outcome.err = std::move(result->err);
  return outcome;
}

Session::Session(const std::vector<std::string>& args, const Env& env) {
  platform::SpawnOptions options = test_support::clean_child(server_binary(), args, env);
  // Standard error is not piped, so receive reads only standard output and no stderr pipe has to
  // be drained here.
  options.pipe_stderr = false;
  auto child = platform::Child::spawn(options);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().message;
    return;
  }
  child_ = std::move(*child);
}

void Session::send(const std::string& line) {
  auto written = child_.write_stdin(line + "\n");
  EXPECT_TRUE(written.has_value());
}

std::string Session::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Bytes read past the first line feed stay in pending_, so two responses that arrive in one
    // read come back one per call.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers every read in this call together, not each read on its own.
    if (left.count() <= 0) return "";
    auto outcome = child_.read_stdout(pending_, left);
    // End of output or a read error returns "", the same as a time-out.
    if (!outcome || *outcome != platform::ReadOutcome::kData) return "";
  }
}

int Session::finish() {
  child_.close_stdin();
  auto status = child_.wait(std::chrono::seconds(30));
  // An empty outer result is a failed wait and an empty inner one a time-out; either counts as a
  // hang and the child is killed.
  if (!status || !*status) {
    ADD_FAILURE() << "server did not end after its input closed";
    child_.kill();
    return -1;
  }
  return (*status)->exited ? (*status)->code : -(*status)->signal;
}

std::optional<platform::ExitStatus> Session::wait(std::chrono::milliseconds timeout) {
  auto status = child_.wait(timeout);
  // A failed wait is folded into nullopt, just like a time-out.
  return status ? *status : std::nullopt;
}

}  // namespace tarnwick_mcp::testing
