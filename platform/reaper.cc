// The reaper of children let run past their time-out (Child::let_run; the contract is at the
// top of process.h).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platform/child_exit.h"
#include "platform/fd_io.h"
#include "platform/process.h"

namespace platform {
namespace {

// What one round of draining takes from a pipe at most, so a child that writes without pause
// cannot keep the reaper from the others.
constexpr std::size_t kDrainPerRound = 1 << 20;

struct LeftRunning {
  int pid = -1;
  int exit_fd = -1;  // pidfd, or -1: then waitpid is asked every kExitPollInterval
  int out_fd = -1;
  int err_fd = -1;
};

// Reads and discards what the pipe holds now. false once the stream has ended (or failed).
bool discard_available(int fd) {
  std::array<char, 64 * 1024> scratch;
  std::size_t taken = 0;
  while (taken < kDrainPerRound) {
    const ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

class Reaper {
 public:
  // Takes the child. Starts the thread when none runs; fails only when it cannot be started.
  std::expected<void, OsError> adopt(const LeftRunning& child) {
    std::lock_guard hold(mutex_);
    if (!running_) {
      if (auto started = start(); !started) return started;
    } else {
      const char wake = 1;
      // Full means a wake-up is already pending; either way the thread looks again.
      if (::write(wake_write_, &wake, 1) < 0 && errno != EAGAIN) {
        return std::unexpected(last_os_error());
      }
    }
    children_.push_back(child);
    return {};
  }

 private:
  // Called with mutex_ held and no thread running.
  std::expected<void, OsError> start() {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread starts with every signal blocked, so no signal meant for the process lands on
    // it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attributes, &Reaper::thread_main, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
      ::close(wake[0]);
      ::close(wake[1]);
      return std::unexpected(os_error_from(rc));
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    running_ = true;
    return {};
  }

  static void* thread_main(void* self) {
    static_cast<Reaper*>(self)->serve();
    return nullptr;
  }

  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      bool polling_exits = false;
      {
        std::lock_guard hold(mutex_);
        if (children_.empty()) {
          detail::close_fd(wake_read_);
          detail::close_fd(wake_write_);
          running_ = false;
          return;
        }
        fds.clear();
        fds.push_back(pollfd{wake_read_, POLLIN, 0});
        for (const LeftRunning& c : children_) {
          for (int fd : {c.exit_fd, c.out_fd, c.err_fd}) {
            if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
          }
          polling_exits = polling_exits || c.exit_fd < 0;
        }
      }
      // Only this thread closes the descriptors polled here, so they stay valid while it waits.
      const int wait_ms = polling_exits ? static_cast<int>(detail::kExitPollInterval.count()) : -1;
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
        // Nothing here can be answered; keep serving, but do not spin on a failing poll.
        ::poll(nullptr, 0, static_cast<int>(detail::kExitPollInterval.count()));
      }

      std::lock_guard hold(mutex_);
      char wake[64];
      while (::read(wake_read_, wake, sizeof wake) > 0) {
      }
      auto ready = [&](int fd) {
        auto at = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == fd; });
        return at != fds.end() && at->revents != 0;
      };
      std::erase_if(children_, [&](LeftRunning& c) {
        for (int* fd : {&c.out_fd, &c.err_fd}) {
          if (*fd >= 0 && ready(*fd) && !discard_available(*fd)) detail::close_fd(*fd);
        }
        if (c.exit_fd >= 0 && !ready(c.exit_fd)) return false;
        auto ended = detail::reap(c.pid, WNOHANG);
        // An error means the child is no longer ours to wait for (ECHILD): nothing to keep.
        if (ended && !*ended) return false;
        for (int* fd : {&c.exit_fd, &c.out_fd, &c.err_fd}) detail::close_fd(*fd);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<LeftRunning> children_;
  bool running_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// Never destroyed: a reaper thread still serving while the process exits must not find its
// state torn down.
Reaper& reaper() {
  static Reaper* const instance = new Reaper;
  return *instance;
}

}  // namespace

std::expected<void, OsError> Child::let_run() {
  if (pid_ < 0 || status_) {
    detail::close_fd(stdin_fd_);
    detail::close_fd(stdout_fd_);
    detail::close_fd(stderr_fd_);
    pid_ = -1;
    return {};
  }
  LeftRunning left{pid_, detail::open_pidfd(pid_), stdout_fd_, stderr_fd_};
  if (auto adopted = reaper().adopt(left); !adopted) {
    detail::close_fd(left.exit_fd);
    return adopted;
  }
  detail::close_fd(stdin_fd_);
  pid_ = -1;
  stdout_fd_ = -1;
  stderr_fd_ = -1;
  return {};
}

}  // namespace platform
