/*
 * Unbuffered access to descriptors 0, 1 and 2: a read returns whatever one read call yields, and a
 * write loops until every byte has gone out, retrying EINTR in both.
 */
#include "platform/standard_streams.h"

#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A short write removes only the bytes it wrote, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::size_t, OsError> read_standard_input(std::span<char> out) {
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, OsError> write_standard_output(std::string_view bytes) {
  return write_all(STDOUT_FILENO, bytes);
}

// The result is discarded, so a failed write to standard error is silent.
void write_standard_error(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

}  // namespace platform
