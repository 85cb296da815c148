// Starting, feeding, reading, waiting for and killing child processes.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "platform/child_exit.h"
#include "platform/fd_io.h"
#include "platform/file.h"
#include "platform/system.h"

extern char** environ;

namespace platform {
namespace {

// Most bytes one read_stdout/read_stderr call takes, so that a child that writes without pause
// cannot keep a reader in one call forever.
constexpr std::size_t kMaxReadPerCall = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    detail::close_fd(read_end);
    detail::close_fd(write_end);
  }
  std::expected<void, OsError> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
    read_end = fds[0];
    write_end = fds[1];
    return {};
  }
};

// The parent's ends are non-blocking so that one poll loop can serve all three streams; the
// child's ends stay blocking, since O_NONBLOCK belongs to each end's own open file description.
std::expected<void, OsError> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// One step of preparing a spawn: its result (0, or an errno value), or ENOMEM without taking
// it where a test made it fail.
template <class Step>
int spawn_step(Step&& step) {
  if (detail::fault_fires(detail::FaultPoint::kSpawnStep)) return ENOMEM;
  return step();
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  int init_result = spawn_step([&] { return posix_spawn_file_actions_init(&actions); });
  ~FileActions() {
    if (init_result == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  int init_result = spawn_step([&] { return posix_spawnattr_init(&attributes); });
  ~SpawnAttributes() {
    if (init_result == 0) posix_spawnattr_destroy(&attributes);
  }
};

std::string name_of(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

// This process's environment with the extra pairs laid over it; of two extra pairs with one
// name, the later wins.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::unordered_set<std::string> replaced;
  for (const auto& [name, value] : extra) replaced.insert(name);
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced.contains(name_of(*e))) entries.emplace_back(*e);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const bool overridden = std::any_of(extra.begin() + i + 1, extra.end(), [&](const auto& later) {
      return later.first == extra[i].first;
    });
    if (!overridden) entries.push_back(extra[i].first + "=" + extra[i].second);
  }
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::expected<ReadOutcome, OsError> read_stream(int fd, std::string& out,
                                                std::optional<std::chrono::milliseconds> timeout) {
  if (fd < 0) return ReadOutcome::kEnd;
  const std::optional<std::int64_t> deadline =
      timeout ? std::optional<std::int64_t>(monotonic_us() + timeout->count() * 1000)
              : std::nullopt;
  for (;;) {
    auto ready = detail::poll_one(fd, POLLIN, detail::remaining_ms(deadline));
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) return ReadOutcome::kTimedOut;
    std::size_t total = 0;
    while (total < kMaxReadPerCall) {
      const std::size_t old_size = out.size();
      out.resize(old_size + kReadChunk);
      const ssize_t n = ::read(fd, out.data() + old_size, kReadChunk);
      const int saved = errno;
      out.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return total > 0 ? ReadOutcome::kData : ReadOutcome::kEnd;
      if (saved == EINTR) continue;
      if (saved == EAGAIN || saved == EWOULDBLOCK) break;
      return std::unexpected(os_error_from(saved));
    }
    if (total > 0) return ReadOutcome::kData;
    // Woken without data (another reader took it): wait again for what is left of the time.
  }
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

namespace detail {

std::expected<std::optional<ExitStatus>, OsError> reap(int pid, int flags) {
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, flags);
    if (r == pid) return decode_status(raw);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace detail

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill();
    detail::close_fd(stdin_fd_);
    detail::close_fd(stdout_fd_);
    detail::close_fd(stderr_fd_);
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill();
  detail::close_fd(stdin_fd_);
  detail::close_fd(stdout_fd_);
  detail::close_fd(stderr_fd_);
}

std::expected<Child, OsError> Child::spawn(const SpawnOptions& options) {
  Pipe in, out, err;
  for (auto [wanted, pipe] :
       {std::pair{options.pipe_stdin, &in}, std::pair{options.pipe_stdout, &out},
        std::pair{options.pipe_stderr, &err}}) {
    if (!wanted) continue;
    if (auto opened = pipe->open(); !opened) return std::unexpected(opened.error());
  }

  // A step that was not taken would start the child with a stream or a signal set up wrongly
  // (writing into our own output, say), so the first failure ends the spawn.
  FileActions files;
  if (files.init_result != 0) return std::unexpected(os_error_from(files.init_result));
  posix_spawn_file_actions_t* fa = &files.actions;
  auto redirect = [&](bool piped, int pipe_end, int target, int null_mode) {
    return piped
               ? spawn_step([&] { return posix_spawn_file_actions_adddup2(fa, pipe_end, target); })
               : spawn_step([&] {
                   return posix_spawn_file_actions_addopen(fa, target, "/dev/null", null_mode, 0);
                 });
  };
  int rc = redirect(options.pipe_stdin, in.read_end, STDIN_FILENO, O_RDONLY);
  if (rc == 0) rc = redirect(options.pipe_stdout, out.write_end, STDOUT_FILENO, O_WRONLY);
  if (rc == 0 && (options.pipe_stderr || options.discard_stderr)) {
    rc = redirect(options.pipe_stderr, err.write_end, STDERR_FILENO, O_WRONLY);
  }
  if (rc != 0) return std::unexpected(os_error_from(rc));

  std::string program = options.program;
  if (options.working_directory) {
    if (!is_absolute_path(program)) {
      // exec resolves a relative path after the child's chdir; the caller meant ours.
      auto here = current_directory();
      if (!here) return std::unexpected(here.error());
      program = *here + "/" + program;
    }
    rc = spawn_step([&] {
      return posix_spawn_file_actions_addchdir_np(fa, options.working_directory->c_str());
    });
    if (rc != 0) return std::unexpected(os_error_from(rc));
  }

  // A child starts with SIGPIPE at its default and no signals blocked, whatever this process
  // has set up for itself (an ignored disposition and a blocked mask survive exec).
  SpawnAttributes attrs;
  if (attrs.init_result != 0) return std::unexpected(os_error_from(attrs.init_result));
  sigset_t no_signals;
  sigset_t pipe_signal;
  sigemptyset(&no_signals);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  rc = spawn_step([&] { return posix_spawnattr_setsigmask(&attrs.attributes, &no_signals); });
  if (rc == 0) {
    rc = spawn_step([&] { return posix_spawnattr_setsigdefault(&attrs.attributes, &pipe_signal); });
  }
  if (rc == 0) {
    rc = spawn_step([&] {
      return posix_spawnattr_setflags(&attrs.attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    });
  }
  if (rc != 0) return std::unexpected(os_error_from(rc));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options.extra_environment);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  // glibc's posix_spawn reports a failed exec (missing program, no permission) as its result,
  // so a program that cannot run is an error here rather than a child exiting 127.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), fa, &attrs.attributes, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_from(rc));

  Child child;
  child.pid_ = pid;
  child.stdin_fd_ = std::exchange(in.write_end, -1);
  child.stdout_fd_ = std::exchange(out.read_end, -1);
  child.stderr_fd_ = std::exchange(err.read_end, -1);
  for (int fd : {child.stdin_fd_, child.stdout_fd_, child.stderr_fd_}) {
    if (fd < 0) continue;
    if (auto set = set_non_blocking(fd); !set) return std::unexpected(set.error());
  }
  return child;
}

std::expected<void, OsError> Child::write_stdin(std::span<const std::uint8_t> bytes,
                                                std::optional<std::chrono::milliseconds> timeout) {
  if (stdin_fd_ < 0) return std::unexpected(os_error_from(EPIPE));
  const std::optional<std::int64_t> deadline =
      timeout ? std::optional<std::int64_t>(monotonic_us() + timeout->count() * 1000)
              : std::nullopt;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = detail::write_pipe_once(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n) {
      done += *n;
      continue;
    }
    if (!n.error().would_block()) return std::unexpected(n.error());
    // POLLERR (reader gone) also ends the wait; the next write then reports EPIPE.
    auto ready = detail::poll_one(stdin_fd_, POLLOUT, detail::remaining_ms(deadline));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(os_error_from(ETIMEDOUT));
  }
  return {};
}

std::expected<void, OsError> Child::write_stdin(std::string_view text,
                                                std::optional<std::chrono::milliseconds> timeout) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                     timeout);
}

void Child::close_stdin() { detail::close_fd(stdin_fd_); }
void Child::close_stdout() { detail::close_fd(stdout_fd_); }
void Child::close_stderr() { detail::close_fd(stderr_fd_); }

std::expected<ReadOutcome, OsError> Child::read_stdout(
    std::string& out, std::optional<std::chrono::milliseconds> timeout) {
  return read_stream(stdout_fd_, out, timeout);
}

std::expected<ReadOutcome, OsError> Child::read_stderr(
    std::string& out, std::optional<std::chrono::milliseconds> timeout) {
  return read_stream(stderr_fd_, out, timeout);
}

std::expected<std::optional<ExitStatus>, OsError> Child::wait(
    std::optional<std::chrono::milliseconds> timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(os_error_from(ECHILD));
  auto finished = detail::reap(pid_, timeout ? WNOHANG : 0);
  if (!finished) return std::unexpected(finished.error());
  if (*finished || !timeout) {
    status_ = *finished;
    return status_;
  }

  const std::int64_t deadline = monotonic_us() + timeout->count() * 1000;
  int pidfd = detail::open_pidfd(pid_);
  if (pidfd >= 0) {
    // A pidfd turns readable when the child ends, which lets the wait sleep in the kernel.
    auto ready = detail::poll_one(pidfd, POLLIN, detail::remaining_ms(deadline));
    detail::close_fd(pidfd);
    if (!ready) return std::unexpected(ready.error());
    finished = detail::reap(pid_, WNOHANG);
  } else {
    for (;;) {
      finished = detail::reap(pid_, WNOHANG);
      if (!finished || *finished || monotonic_us() >= deadline) break;
      std::this_thread::sleep_for(detail::kExitPollInterval);
    }
  }
  if (!finished) return std::unexpected(finished.error());
  status_ = *finished;
  return status_;
}

ExitStatus Child::kill() {
  if (status_) return *status_;
  if (pid_ < 0) return ExitStatus{};
  ::kill(pid_, SIGKILL);
  auto finished = detail::reap(pid_, 0);
  // Only a child reaped behind our back fails here; it is gone either way.
  status_ = finished && *finished ? **finished : ExitStatus{false, 0, SIGKILL};
  return *status_;
}

}  // namespace platform
