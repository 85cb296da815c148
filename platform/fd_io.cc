#include "platform/fd_io.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/system.h"

namespace platform::detail {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::expected<short, OsError> poll_one(int fd, short events, int timeout_ms) {
  const std::optional<std::int64_t> deadline =
      timeout_ms < 0
          ? std::nullopt
          : std::optional<std::int64_t>(monotonic_us() + std::int64_t{timeout_ms} * 1000);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return p.revents;
    if (r == 0) return short{0};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::size_t, OsError> write_pipe_once(int fd, const std::uint8_t* data,
                                                    std::size_t size) {
  // SIGPIPE from write(2) is directed at the writing thread, so blocking it here and taking back
  // the one this write raised keeps the signal away even where it is not ignored.
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;

  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (n < 0) return std::unexpected(os_error_from(saved));
  return static_cast<std::size_t>(n);
}

int remaining_ms(std::optional<std::int64_t> deadline_us) {
  if (!deadline_us) return -1;
  const std::int64_t left_us = *deadline_us - monotonic_us();
  if (left_us <= 0) return 0;
  // Round up so that a wait never ends just before its deadline and spins.
  return static_cast<int>(std::min<std::int64_t>((left_us + 999) / 1000, INT_MAX));
}

}  // namespace platform::detail
