// The program runner: starts a chassis program, or any program, waits for it with a time-out,
// and gives back its exit code and both outputs.
//
// A program that has not ended at its time-out is not killed: it keeps running under its own
// ceiling, reaped by the platform's reaper when it ends (platform/process.h), and the run
// fails with the time-out text. Nothing of it is tracked afterwards.
//
// The calling thread drives the child's three streams and its exit from one poll loop and is
// the only thread that waits; no thread is started per run. Stateless; callable from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.h"

namespace chassis {

struct ProgramRun {
  // The program's exit code; a program ended by a signal reads 128 + the signal's number, as
  // a POSIX shell reports it (137 for SIGKILL).
  std::int32_t exit_code = 0;
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
  std::int64_t elapsed_ms = 0;
};

// How the failure of a run that reached its time-out begins (see run_spawned).
inline constexpr std::string_view kNoAnswerWithin = "no answer within ";

// The most of each output a run keeps; what follows is read and dropped.
inline constexpr std::size_t kOutputKept = 64 << 20;

// Runs the program that `options` describes until it ends or `timeout_s` seconds have passed
// (a negative or NaN time-out counts as 0; anything above a year as a year), keeping the first
// `keep_bytes` of each output. `input`, when given, is written to its standard input, which is
// then closed; options.pipe_stdin must then be true. `shown` names the program in the
// failures:
//   "spawn {shown}: {OS error text}" when it cannot be started (or its pipes fail),
//   "no answer within {seconds}s (the child keeps running under its own ceiling)" at the time-
//   out, the seconds written as a JSON number ("1", "2.5").
[[nodiscard]] std::expected<ProgramRun, std::string> run_spawned(
    const platform::SpawnOptions& options, std::optional<std::string_view> input, double timeout_s,
    std::string_view shown, std::size_t keep_bytes = kOutputKept);

// Where a command runs from, as a shell finds it: a command holding '/' is the path it names; a
// bare name is the first program of that name on PATH (on "/usr/bin:/bin" when the process has
// no PATH). Fails with "spawn {cmd}: {OS error text}" (ENOENT) when PATH holds none.
[[nodiscard]] std::expected<std::string, std::string> command_path(std::string_view cmd);

// Runs the chassis program `name` (program_path) with `args` and the extra environment pairs,
// in the chassis root, with its standard input on the null device unless `input` is given,
// keeping kOutputKept bytes of each output.
// Failures: "not this chassis: {name} backing is absent at {path}" when the path is not a
// regular file; then those of run_spawned, which shows the path.
[[nodiscard]] std::expected<ProgramRun, std::string> run_program(
    std::string_view name, std::span<const std::string> args, std::optional<std::string_view> input,
    std::span<const std::pair<std::string, std::string>> environment, double timeout_s);

}  // namespace chassis
