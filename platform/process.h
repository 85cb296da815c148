// Child processes with pipes.
//
// A child is started directly from its program path with separate argument strings, never
// through a shell. Its environment is this process's plus the extra pairs (an extra pair
// replaces a variable of the same name). Pipe ends held by this process are close-on-exec,
// so no other child inherits them. Every child is reaped: wait() or the destructor (which
// kills a child still running) collects it, or, once let_run() has handed it over, the reaper.
//
// The reaper: one process-wide thread that exists only while a child let run is still running.
// It drains and discards what such a child writes on its standard output and error, so the
// child never blocks on a full pipe nor dies of a pipe we closed, and reaps it when it ends,
// so no zombie remains. Then it closes our ends of that child's pipes, even when a process the
// child started still holds the other ends (a grandchild is not ours to wait for: it sees a
// closed pipe). When the last child it holds has ended the thread exits, so a server that lets
// no child run carries no thread for it, and one that did goes back to its own threads.
//
// One Child may serve several threads at once only when each calls a different one of
// write_stdin/close_stdin, read_stdout, read_stderr and wait; kill, moves and destruction need
// the others finished. Parent pipe ends are non-blocking; the calls above wait with poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace platform {

struct SpawnOptions {
  std::string program;            // path of the executable (relative: to this process's
                                  // working directory, not to working_directory)
  std::vector<std::string> args;  // arguments after the program name
  std::optional<std::string> working_directory;
  std::vector<std::pair<std::string, std::string>> extra_environment;
  bool pipe_stdin = true;       // false: the child reads /dev/null
  bool pipe_stdout = true;      // false: the child writes to /dev/null
  bool pipe_stderr = true;      // false: the child inherits this process's stderr
  bool discard_stderr = false;  // with pipe_stderr false: the child writes to /dev/null
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: ended by exit with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

enum class ReadOutcome { kData, kEnd, kTimedOut };

// What run_to_end does with a child still running at its time-out.
enum class AtTimeOut {
  kKill,    // SIGKILL and reap it
  kLetRun,  // leave it running, handed to the reaper (Child::let_run)
};

// How run_to_end ends a run, and how much of the child's output it keeps.
struct RunControl {
  AtTimeOut at_time_out = AtTimeOut::kKill;
  // Bytes of standard output / error kept; whatever follows is read and dropped, so a child
  // that writes without end costs no more memory than this.
  std::size_t keep_out = SIZE_MAX;
  std::size_t keep_err = SIZE_MAX;
};

// Declared ahead of Child, whose pipes they drive directly; documented below.
struct RunResult;
[[nodiscard]] std::expected<RunResult, OsError> run_to_end(
    const SpawnOptions& options, std::string_view input,
    std::optional<std::chrono::milliseconds> timeout);
[[nodiscard]] std::expected<RunResult, OsError> run_to_end(
    const SpawnOptions& options, std::string_view input,
    std::optional<std::chrono::milliseconds> timeout, const RunControl& control);

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running; closes the pipes

  // Starts the child. Every failure to prepare it (pipes, file actions, attributes) or to start
  // it is an error value, and then no child was started.
  [[nodiscard]] static std::expected<Child, OsError> spawn(const SpawnOptions& options);

  int pid() const { return pid_; }

  // Write all bytes to the child's standard input. A closed pipe is an error value (EPIPE); a
  // child that takes nothing for `timeout` (forever when absent) is ETIMEDOUT, with part of
  // the bytes possibly written.
  [[nodiscard]] std::expected<void, OsError> write_stdin(
      std::span<const std::uint8_t> bytes,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  [[nodiscard]] std::expected<void, OsError> write_stdin(
      std::string_view text, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void close_stdin();

  // Read what is available on standard output / error into out (appending), waiting at most
  // `timeout` (forever when absent) for the first byte. kEnd: the stream is closed.
  [[nodiscard]] std::expected<ReadOutcome, OsError> read_stdout(
      std::string& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  [[nodiscard]] std::expected<ReadOutcome, OsError> read_stderr(
      std::string& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void close_stdout();
  void close_stderr();

  // Wait for the child to end (forever when timeout is absent). nullopt: still running after
  // the time-out.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, OsError> wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // SIGKILL, then reap. Harmless when the child has already ended.
  ExitStatus kill();

  // Gives the child up without stopping it: our end of its standard input is closed (it reads
  // end of input), and the child with its output pipes goes to the reaper (see the top of this
  // header). Afterwards this object holds no child (pid() is -1) and its destructor does
  // nothing. A child already reaped only has its pipes closed. Fails when the reaper's thread
  // cannot be started; then nothing has changed and this object still holds the child.
  [[nodiscard]] std::expected<void, OsError> let_run();

 private:
  friend std::expected<RunResult, OsError> run_to_end(const SpawnOptions&, std::string_view,
                                                      std::optional<std::chrono::milliseconds>,
                                                      const RunControl&);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Everything a child writes on stdout and stderr, with its exit status, after feeding it
// `input` on stdin (an empty input closes stdin at once). The calling thread drives all three
// streams and the wait from one poll loop; no thread is started.
//
// The run ends when the child has ended: what it wrote before is read to the end, and pipes
// that a process it started still holds are not waited for. At `timeout` (measured from the
// call) a child still running is killed, or with AtTimeOut::kLetRun left running (timed_out is
// true either way; with kLetRun the status is meaningless and out/err hold what was read until
// then). Errors: the spawn's (no child was started), a failing poll or read, or a reaper that
// cannot be started (the child is then killed). The three-argument form kills and keeps all.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};
[[nodiscard]] std::expected<RunResult, OsError> run_to_end(
    const SpawnOptions& options, std::string_view input,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Fault injection (with file.h's): when armed, the n-th following step of preparing a spawn (a
// file action or a spawn attribute) fails with ENOMEM instead of being taken.
namespace fault {
void fail_nth_spawn_step(std::uint64_t n);
}  // namespace fault

}  // namespace platform
