// Private to platform: learning that a child has ended, shared by Child, run_to_end and the
// reaper of children left running.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "platform/os_error.h"
#include "platform/process.h"

namespace platform::detail {

// How often a waiter without a pidfd looks again whether a child has ended.
inline constexpr std::chrono::milliseconds kExitPollInterval{2};

// waitpid(pid) with EINTR retried. nullopt: WNOHANG was in flags and the child still runs.
[[nodiscard]] std::expected<std::optional<ExitStatus>, OsError> reap(int pid, int flags);

// A descriptor that turns readable when the child ends (pidfd_open), or -1 when the kernel
// offers none; then a waiter polls reap(pid, WNOHANG) every kExitPollInterval instead.
int open_pidfd(int pid);

}  // namespace platform::detail
