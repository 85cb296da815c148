/*
 * Thin wrappers over POSIX and Linux calls for the process's environment, clocks, randomness and
 * signals. Calls that fill a buffer of unknown need (getcwd, readlink) start at PATH_MAX and
 * double until the result fits. Calls that may return short or be interrupted loop. host_name
 * falls back to find_on_path and run_to_end, and handle_termination hands the termination signals
 * to one detached thread.
 */
#include "platform/system.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"

namespace platform {
namespace {

// Where `hostname` is looked for when PATH is not set.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::chrono::milliseconds kHostNameCommandTimeout{5000};

std::int64_t clock_us(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // Whole seconds are scaled to microseconds, and nanoseconds are truncated to microseconds: 2 s
  // and 1,500,999 ns read as 2,001,500.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, OsError> current_directory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::unexpected(last_os_error());
    // Only ERANGE means the path did not fit, so the buffer doubles and getcwd is tried again; any
    // other error is returned.
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::string, OsError> executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    // readlink writes no terminating NUL, so the string is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_os_error());
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> find_on_path(const std::string& name, const std::string& search_path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    const std::string dir =
        search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry, from a leading, trailing or doubled colon, stands for the current directory:
    // "/a::/b" is tried as "/a", "." and "/b" in that order.
    const std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 2] = {};
  // One byte fewer than the buffer is passed, so the last byte stays 0 and the name is terminated
  // even if cut short; an empty name counts as no answer.
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') {
    return std::string(buffer);
  }
  const auto program = find_on_path("hostname", get_env("PATH").value_or(kDefaultSearchPath));
  if (!program) return std::nullopt;
  SpawnOptions options;
  options.program = *program;
  options.pipe_stdin = false;
  auto run = run_to_end(options, {}, kHostNameCommandTimeout);
  if (!run || !run->status.success()) return std::nullopt;
  // Only trailing CR and LF are stripped: "box\r\n" becomes "box", and output that is nothing but
  // line endings yields nullopt.
  std::string name = std::move(run->out);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<void, OsError> os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill fewer bytes than asked, so done advances by n and the remainder is
    // requested.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::int64_t wall_clock_us() {
  const std::int64_t us = clock_us(CLOCK_REALTIME);
  return us < 0 ? 0 : us;
}

std::int64_t monotonic_us() { return clock_us(CLOCK_MONOTONIC); }

void ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::expected<void, OsError> handle_termination(std::function<void()> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // pthread_sigmask returns its error number instead of setting errno, so rc is converted
  // directly. The mask is set before the thread starts, so the thread inherits the signals
  // blocked, as sigwait needs.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(os_error_from(rc));
  }
  try {
    std::thread([set, on_signal = std::move(on_signal)] {
      int sig = 0;
      // A nonzero return is an error, not a signal, so the loop waits again until one of the three
      // signals arrives.
      while (::sigwait(&set, &sig) != 0) {
      }
      on_signal();
      // Delivered to this thread alone (the others block it), with its default action.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);  // not reached: the default action of each of these signals ends us
    }).detach();
  } catch (const std::system_error& error) {
    // std::thread signals a failure to start by throwing std::system_error, whose code becomes the
    // OsError. The signals blocked above stay blocked.
    return std::unexpected(os_error_from(error.code().value()));
  }
  return {};
}

}  // namespace platform
