// The process and the machine: environment, working directory, own executable, host name,
// process id, OS randomness, clocks, and signal set-up.
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/os_error.h"

namespace platform {

// The variable's value as set (possibly empty), or nullopt when it is not set.
std::optional<std::string> get_env(const std::string& name);
// The current working directory.
[[nodiscard]] std::expected<std::string, OsError> current_directory();
// Absolute path of the running executable (/proc/self/exe).
[[nodiscard]] std::expected<std::string, OsError> executable_path();
// The machine's host name as the OS reports it (gethostname, falling back to running
// `hostname`); nullopt when neither answers.
std::optional<std::string> host_name();
std::uint32_t process_id();

// The first executable regular file called `name` in the ':'-separated directory list
// `search_path` (an empty entry is the current directory), as that directory joined with name;
// nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name, const std::string& search_path);

// Fill out with bytes from the OS random generator (getrandom), blocking until it is seeded.
[[nodiscard]] std::expected<void, OsError> os_random(std::span<std::uint8_t> out);

// Wall clock in microseconds since 1970-01-01 UTC; a time before 1970 reads 0.
std::int64_t wall_clock_us();
// A monotonic clock in microseconds from an arbitrary start; never goes back.
std::int64_t monotonic_us();

// Writing to a closed pipe or socket must be an error value, never a signal: ignore SIGPIPE
// process-wide. Call once at start-up.
void ignore_sigpipe();

// The termination signals (SIGTERM, SIGINT, SIGHUP) are taken by a thread of their own, which
// runs `on_signal` once and then lets the signal end the process as it would have (so the
// process's parent still sees it killed by that signal). Call it before starting any other
// thread: the signals are blocked in the calling thread and in every thread started after.
// Children are started with no signal blocked, so they are unaffected.
[[nodiscard]] std::expected<void, OsError> handle_termination(std::function<void()> on_signal);

}  // namespace platform
