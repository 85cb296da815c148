// Running a short helper program to its end: feed stdin and drain both outputs from one poll
// loop, so that a child blocked on a full pipe can never stall the others.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// One non-blocking read into out. false once the stream has ended.
std::expected<bool, OsError> drain_once(int fd, std::string& out) {
  const std::size_t old_size = out.size();
  out.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd, out.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  out.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return true;
  if (n == 0) return false;
  if (saved == EAGAIN || saved == EWOULDBLOCK) return true;
  return std::unexpected(os_error_from(saved));
}

}  // namespace

std::expected<RunResult, OsError> run_to_end(const SpawnOptions& options, std::string_view input,
                                             std::optional<std::chrono::milliseconds> timeout) {
  const std::optional<std::int64_t> deadline =
      timeout ? std::optional<std::int64_t>(monotonic_us() + timeout->count() * 1000)
              : std::nullopt;
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  RunResult result;
  std::size_t fed = 0;
  if (input.empty()) child.close_stdin();

  while (child.stdin_fd_ >= 0 || child.stdout_fd_ >= 0 || child.stderr_fd_ >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    for (auto [fd, events] :
         {std::pair{child.stdin_fd_, POLLOUT}, std::pair{child.stdout_fd_, POLLIN},
          std::pair{child.stderr_fd_, POLLIN}}) {
      if (fd >= 0) fds[count++] = pollfd{fd, static_cast<short>(events), 0};
    }
    const int ready = ::poll(fds, count, detail::remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (ready == 0) {
      result.timed_out = true;
      result.status = child.kill();
      return result;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == child.stdin_fd_) {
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
        std::string& sink = fd == child.stdout_fd_ ? result.out : result.err;
        auto more = drain_once(fd, sink);
        if (!more) return std::unexpected(more.error());
        if (!*more) fd == child.stdout_fd_ ? child.close_stdout() : child.close_stderr();
      }
    }
  }

  auto ended =
      child.wait(deadline ? std::optional(std::chrono::milliseconds(detail::remaining_ms(deadline)))
                          : std::nullopt);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) {
    result.status = **ended;
  } else {
    result.timed_out = true;
    result.status = child.kill();
  }
  return result;
}

}  // namespace platform
