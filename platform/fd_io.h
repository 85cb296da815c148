// Private to platform: small helpers over raw file descriptors shared by the file and process
// code. Every helper retries EINTR itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/os_error.h"

namespace platform::detail {

// Closes fd if it is open and sets it to -1. A failed close is ignored: the descriptor is gone
// either way, and retrying close on Linux could close a descriptor reused by another thread.
void close_fd(int& fd);

// Waits until fd reports one of `events` (poll bits) or the time-out (milliseconds, -1 for
// none) passes. Returns the revents, or 0 on time-out.
[[nodiscard]] std::expected<short, OsError> poll_one(int fd, short events, int timeout_ms);

// One write(2) to a pipe that cannot raise SIGPIPE in this thread, whatever the process's
// disposition: a closed reader is reported as EPIPE. Returns the count written; EAGAIN is
// returned as an error for the caller to wait on.
[[nodiscard]] std::expected<std::size_t, OsError> write_pipe_once(int fd, const std::uint8_t* data,
                                                                  std::size_t size);

// Milliseconds left until deadline_us of the monotonic clock, for poll: -1 when there is no
// deadline, 0 once it has passed.
int remaining_ms(std::optional<std::int64_t> deadline_us);

// The places where a test can make the platform fail (platform::fault in file.h and process.h).
enum class FaultPoint { kWrite, kSync, kUnlink, kSpawnStep };
// Counts one call against the point's armed counter: true for the call that must fail.
bool fault_fires(FaultPoint point);
// rename_no_replace_durable takes its link-then-unlink fallback whatever the file system offers.
bool link_rename_forced();

}  // namespace platform::detail
