/*
 * Runs a chassis program, or any spawned command, to completion under a timeout. It returns the
 * exit code, the captured output and the elapsed milliseconds, or else an error string.
 * run_program resolves the executable through program_path, checks that the file exists, and
 * passes options rooted at chassis_root to run_spawned. command_path separately resolves a bare
 * command name against PATH.
 */
#include "chassis/run_program.h"

#include <chrono>
#include <cmath>

#include "chassis/environment.h"
#include "chassis/programs.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "wire/json.h"

namespace chassis {
namespace {

constexpr double kLongestTimeoutS = 365.0 * 24 * 3600;
constexpr std::int32_t kSignalExitBase = 128;
// Where a name is looked for when the process has no PATH (a shell's usual default).
constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin";

std::chrono::milliseconds timeout_of(double seconds) {
  // Written as !(seconds > 0) so that NaN goes the same way as zero and negative values. Anything
  // else is capped at one year and rounded up, so 0.0015 s becomes 2 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(std::min(seconds, kLongestTimeoutS) * 1000)));
}

std::int32_t exit_code_of(const platform::ExitStatus& status) {
  // A child killed by a signal is reported as 128 plus the signal number, so signal 9 gives 137.
  return status.exited ? status.code : kSignalExitBase + status.signal;
}

}  // namespace

std::expected<ProgramRun, std::string> run_spawned(const platform::SpawnOptions& options,
                                                   std::optional<std::string_view> input,
                                                   double timeout_s, std::string_view shown,
                                                   std::size_t keep_bytes) {
  // The start is taken before spawning, so the elapsed time includes process startup; dividing by
  // 1000 at the end truncates to whole milliseconds.
  const std::int64_t start_us = platform::monotonic_us();
  auto run =
      platform::run_to_end(options, input.value_or(std::string_view()), timeout_of(timeout_s),
                           {.at_time_out = platform::AtTimeOut::kLetRun,
                            .keep_out = keep_bytes,
                            .keep_err = keep_bytes});
  if (!run) return std::unexpected("spawn " + std::string(shown) + ": " + run.error().message);
  // With kLetRun the child is not stopped, so the timeout is reported as an error and no output is
  // returned.
  if (run->timed_out) {
    return std::unexpected(std::string(kNoAnswerWithin) +
                           wire::json_write(wire::JsonValue(timeout_s)) +
                           "s (the child keeps running under its own ceiling)");
  }
  return ProgramRun{exit_code_of(run->status), std::move(run->out), std::move(run->err),
                    (platform::monotonic_us() - start_us) / 1000};
}

std::expected<std::string, std::string> command_path(std::string_view cmd) {
  const std::string command(cmd);
  // A name containing any slash, such as "./tool", is used as given and never searched for.
  if (command.find('/') != std::string::npos) return command;
  const std::string search = platform::get_env("PATH").value_or(std::string(kDefaultSearchPath));
  if (auto found = platform::find_on_path(command, search)) return std::move(*found);
  return std::unexpected("spawn " + command + ": " + platform::os_error_from(ENOENT).message);
}

std::expected<ProgramRun, std::string> run_program(
    std::string_view name, std::span<const std::string> args, std::optional<std::string_view> input,
    std::span<const std::pair<std::string, std::string>> environment, double timeout_s) {
  const std::string path = program_path(name);
  if (!platform::is_regular_file(path)) {
    return std::unexpected("not this chassis: " + std::string(name) + " backing is absent at " +
                           path);
  }
  // stdin is piped only when input is given; otherwise run_spawned passes an empty view.
  platform::SpawnOptions options{
      .program = path,
      .args = {args.begin(), args.end()},
      .working_directory = chassis_root(),
      .extra_environment = {environment.begin(), environment.end()},
      .pipe_stdin = input.has_value(),
  };
  return run_spawned(options, input, timeout_s, path);
}

}  // namespace chassis
