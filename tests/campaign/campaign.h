// What the crash and full-disk campaigns share: their seed, the programs they start, the check
// that every table of a directory passes `qrm verify`, reading a column of a table's live rows,
// and a server over stdio whose answers are read with a time-out and which can be killed at any
// moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_environment.h"

namespace campaign {

using namespace std::chrono_literals;

// The built programs (set by the build).
std::string server_binary();
std::string qrm_binary();
std::string writer_binary();

// QRM_TEST_SEED when it holds a decimal number, else a fresh seed; printed on stderr either way
// as "seed=N (replay with QRM_TEST_SEED=N)".
std::uint64_t campaign_seed();

// The table files of dir: names ending ".qrm" and the old tables a migration set aside
// (".qrm.pre-"). A migration's or creation's building file ("-next", ".seeding-") is not a
// table anyone opens and is left out.
std::vector<std::string> table_files(const std::string& dir);
// What `qrm verify` said of the table at path when it did not pass it.
std::optional<std::string> qrm_verify(const std::string& path);
// One line per table of dir that `qrm verify` does not pass: "{name}: {what qrm said}".
std::vector<std::string> unsound_tables(const std::string& dir);

// The text of `column` in every live row of the table at path, in row order.
std::expected<std::vector<std::string>, std::string> live_texts(const std::string& path,
                                                                std::string_view column);

// The first calls.qrm row of root that bills a phone_text as done ("ok") whose text (its
// arguments' body) is not among `held`, described; nullopt when there is none.
std::optional<std::string> unheld_billed_text(const std::string& root,
                                              const std::set<std::string>& held);

// JSON-RPC lines for a stdio seat.
std::string initialize_request(int id);
std::string tool_call(int id, std::string_view tool, std::string_view arguments_json);

// One answer read back: its id, whether it is a result with isError false, and its card.
struct Reply {
  std::int64_t id = -1;
  bool ok = false;
  std::string text;
};
std::optional<Reply> parse_reply(std::string_view line);

// `tarnwick-mcp` with args, its environment test_support's clean one plus `variables`.
class StdioServer {
 public:
  [[nodiscard]] static std::expected<StdioServer, std::string> start(
      const std::vector<std::string>& args, const test_support::Environment& variables);

  [[nodiscard]] bool send(std::string_view line);
  // The next whole line of standard output, or nullopt once `timeout` passed or output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Reads standard output until `until` (a steady-clock time) or its end.
  void read_until(std::chrono::steady_clock::time_point until);
  // SIGKILL; then the whole lines it wrote before it died are taken from the pipe.
  platform::ExitStatus kill();
  // Closes standard input and waits for the end: nullopt when it outlived the time-out (it is
  // then killed).
  std::optional<platform::ExitStatus> finish(std::chrono::milliseconds timeout);
  // Whole lines of standard output read so far and not yet taken by next_line.
  std::vector<std::string> take_lines();
  const std::string& standard_error() const { return err_; }

 private:
  explicit StdioServer(platform::Child child) : child_(std::move(child)) {}
  void drain_stderr();

  platform::Child child_;
  std::string out_;
  std::string err_;
};

}  // namespace campaign
