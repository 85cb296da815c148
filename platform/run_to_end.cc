// Running a program to its end: feed stdin, drain both outputs and watch for the exit from one
// poll loop, so that a child blocked on a full pipe can never stall the others.
#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "platform/child_exit.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// One non-blocking read into out, of which no more than `keep` bytes are kept. false once the
// stream has ended.
std::expected<bool, OsError> drain_once(int fd, std::string& out, std::size_t keep) {
  const std::size_t old_size = out.size();
  out.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd, out.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  out.resize(std::min(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0), keep));
  if (n > 0) return true;
  if (n == 0) return false;
  if (saved == EAGAIN || saved == EWOULDBLOCK) return true;
  return std::unexpected(os_error_from(saved));
}

// Reads what the pipe holds now, up to its end or until it is empty for the moment. false once
// the stream has ended.
std::expected<bool, OsError> drain_held(int fd, std::string& out, std::size_t keep) {
  for (;;) {
    auto more = drain_once(fd, out, keep);
    if (!more || !*more) return more;
    auto ready = detail::poll_one(fd, POLLIN, 0);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) return true;  // empty for now: a process we did not start holds the pipe
  }
}

}  // namespace

std::expected<RunResult, OsError> run_to_end(const SpawnOptions& options, std::string_view input,
                                             std::optional<std::chrono::milliseconds> timeout) {
  return run_to_end(options, input, timeout, RunControl{});
}

std::expected<RunResult, OsError> run_to_end(const SpawnOptions& options, std::string_view input,
                                             std::optional<std::chrono::milliseconds> timeout,
                                             const RunControl& control) {
  const std::optional<std::int64_t> deadline =
      timeout ? std::optional<std::int64_t>(monotonic_us() + timeout->count() * 1000)
              : std::nullopt;
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  RunResult result;
  std::size_t fed = 0;
  if (input.empty()) child.close_stdin();

  // The exit is watched beside the pipes: a pidfd turns readable when the child ends; without
  // one, waitpid is asked again every kExitPollInterval.
  int exit_fd = detail::open_pidfd(child.pid_);
  struct CloseOnReturn {
    int& fd;
    ~CloseOnReturn() { detail::close_fd(fd); }
  } close_exit_fd{exit_fd};

  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    for (auto [fd, events] :
         {std::pair{child.stdin_fd_, POLLOUT}, std::pair{child.stdout_fd_, POLLIN},
          std::pair{child.stderr_fd_, POLLIN}, std::pair{exit_fd, POLLIN}}) {
      if (fd >= 0) fds[count++] = pollfd{fd, static_cast<short>(events), 0};
    }
    int wait_ms = detail::remaining_ms(deadline);
    if (exit_fd < 0) {
      const int poll_ms = static_cast<int>(detail::kExitPollInterval.count());
      wait_ms = wait_ms < 0 ? poll_ms : std::min(wait_ms, poll_ms);
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }

    bool ended = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == exit_fd) {
        ended = true;
      } else if (fd == child.stdin_fd_) {
        auto n =
            detail::write_pipe_once(fd, reinterpret_cast<const std::uint8_t*>(input.data()) + fed,
                                    std::min(kChunk, input.size() - fed));
        if (n) {
          fed += *n;
          if (fed == input.size()) child.close_stdin();
        } else if (n.error().code == EPIPE) {
          child.close_stdin();  // the child stopped reading: what it did not take is dropped
        } else if (!n.error().would_block()) {
          return std::unexpected(n.error());
        }
      } else {
        const bool is_out = fd == child.stdout_fd_;
        auto more = drain_once(fd, is_out ? result.out : result.err,
                               is_out ? control.keep_out : control.keep_err);
        if (!more) return std::unexpected(more.error());
        if (!*more) is_out ? child.close_stdout() : child.close_stderr();
      }
    }

    if (ended || exit_fd < 0) {
      auto status = child.wait(std::chrono::milliseconds(0));
      if (!status) return std::unexpected(status.error());
      if (*status) {
        // Everything the child wrote is in its pipes by now.
        for (auto [fd, sink, keep] :
             {std::tuple{child.stdout_fd_, &result.out, control.keep_out},
              std::tuple{child.stderr_fd_, &result.err, control.keep_err}}) {
          if (fd < 0) continue;
          if (auto held = drain_held(fd, *sink, keep); !held) return std::unexpected(held.error());
        }
        child.close_stdin();
        result.status = **status;
        return result;
      }
    }

    if (deadline && detail::remaining_ms(deadline) == 0) {
      result.timed_out = true;
      if (control.at_time_out == AtTimeOut::kKill) {
        result.status = child.kill();
      } else if (auto left = child.let_run(); !left) {
        return std::unexpected(left.error());  // the child is killed with its Child
      }
      return result;
    }
  }
}

}  // namespace platform
