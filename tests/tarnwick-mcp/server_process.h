// Runs the built tarnwick-mcp as a child process over its standard streams, in a clean
// environment: the server sees PATH and the variables the test passes, nothing of the shell that
// ran the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tarnwick_mcp::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A temporary directory removed at the end of the test.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary with args, the variables in env and the given standard input to the end.
Outcome run_server(const std::vector<std::string>& args, const std::string& input = "",
                   const Env& env = {});

// An interactive stdio session with the variables in env: lines in, responses out, one at a
// time.
class Session {
 public:
  explicit Session(const std::vector<std::string>& args, const Env& env = {});
  // Sends one line (a line feed is added).
  void send(const std::string& line);
  // The next response line, or "" when none arrives within the time-out.
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes standard input and returns the exit code.
  int finish();
  // The server's process id.
  int pid() const { return child_.pid(); }

 private:
  platform::Child child_;
  std::string pending_;
};

std::string server_binary();

}  // namespace tarnwick_mcp::testing
