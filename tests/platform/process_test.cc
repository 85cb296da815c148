#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/system.h"
#include "tests/platform/helper_modes.h"
#include "tests/platform/test_dir.h"
#include "tests/support/processes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::TestDir;

constexpr int kSigKill = 9;

std::int64_t elapsed_ms_since(std::int64_t start_us) { return (monotonic_us() - start_us) / 1000; }

using test_support::eventually;
using test_support::process_stat;

std::size_t own_threads() { return test_support::thread_count(static_cast<int>(process_id())); }

void touch(const std::string& path) { ASSERT_TRUE(File::create_writer(path).has_value()) << path; }

// A shell line that waits until the file exists (a test's cue to end), or until its directory
// is gone: a test that cues a process it cannot wait for (a grandchild) and then removes its
// directory at once must not leave that process looping for ever.
std::string wait_for(const std::string& path) {
  const std::string directory = path.substr(0, path.rfind('/'));
  return "while [ ! -e '" + path + "' ] && [ -d '" + directory + "' ]; do sleep 0.02; done";
}

// Reads standard output to its end.
std::string read_to_end(Child& child) {
  std::string out;
  for (;;) {
    auto r = child.read_stdout(out, 30s);
    if (!r || *r != ReadOutcome::kData) {
      EXPECT_TRUE(r.has_value() && *r == ReadOutcome::kEnd);
      return out;
    }
  }
}

TEST(Spawn, PassesArgumentsWorkingDirectoryAndEnvironment) {
  TestDir dir;
  ASSERT_TRUE(make_directory(dir.file("cwd")).has_value());

  // Arguments reach the child one by one, untouched by any shell.
  auto shown = run_to_end({.program = "/bin/sh",
                           .args = {"-c", "printf '[%s]' \"$@\"; pwd -P", "sh", "a b", "", "c*;"},
                           .working_directory = dir.file("cwd")},
                          {}, 30s);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->out, "[a b][][c*;]" + canonical_path(dir.file("cwd")).value() + "\n");
  EXPECT_TRUE(shown->status.success());

  // An extra pair replaces the inherited variable of the same name; the rest is inherited.
  ASSERT_TRUE(get_env("PATH").has_value());
  auto env = run_to_end(
      {.program = "/usr/bin/env", .extra_environment = {{"PATH", "/tw/bin"}, {"TW_EXTRA", "1"}}},
      {}, 30s);
  ASSERT_TRUE(env.has_value());
  const std::string lines = "\n" + env->out;
  EXPECT_NE(lines.find("\nPATH=/tw/bin\n"), std::string::npos) << env->out;
  EXPECT_EQ(lines.find("\nPATH="), lines.rfind("\nPATH=")) << "PATH set twice:\n" << env->out;
  EXPECT_NE(lines.find("\nTW_EXTRA=1\n"), std::string::npos);
  if (const auto home = get_env("HOME")) {
    EXPECT_NE(lines.find("\nHOME=" + *home + "\n"), std::string::npos);
  }

  // A relative program path names a file relative to our directory, not the child's.
  const std::string script = dir.file("prog.sh");
  {
    auto file = File::create_writer(script);
    ASSERT_TRUE(file.has_value());
    const std::string text = "#!/bin/sh\necho ran\n";
    ASSERT_TRUE(file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()))
                    .has_value());
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string relative = std::filesystem::relative(script).string();
  ASSERT_FALSE(is_absolute_path(relative));
  auto ran = run_to_end({.program = relative, .working_directory = dir.file("cwd")}, {}, 30s);
  ASSERT_TRUE(ran.has_value()) << relative << ": " << ran.error().message;
  EXPECT_EQ(ran->out, "ran\n");
}

TEST(Spawn, ProgramThatCannotRunIsAnErrorValue) {
  TestDir dir;
  {
    auto plain = File::create_writer(dir.file("not-executable"));
    ASSERT_TRUE(plain.has_value());
  }
  struct Case {
    std::string program;
    int code;
  };
  for (const Case& c : {Case{dir.file("missing"), ENOENT}, Case{dir.file("not-executable"), EACCES},
                        Case{dir.path(), EACCES}}) {
    auto child = Child::spawn({.program = c.program});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().code, c.code) << c.program << ": " << child.error().message;
  }
  auto missing_cwd = Child::spawn({.program = "/bin/true", .working_directory = dir.file("nope")});
  ASSERT_FALSE(missing_cwd.has_value());
  EXPECT_TRUE(missing_cwd.error().not_found());
}

TEST(Spawn, EveryFailedPreparationStepIsAnErrorValue) {
  TestDir dir;
  struct Case {
    SpawnOptions options;
    int steps;  // file actions (with their init), then attributes (with theirs)
  };
  const Case cases[] = {
      {{.program = "/bin/true", .working_directory = dir.path()}, 1 + 3 + 1 + 1 + 3},
      {{.program = "/bin/true", .pipe_stdin = false, .pipe_stdout = false, .pipe_stderr = false},
       1 + 2 + 1 + 3},
  };
  for (const Case& c : cases) {
    for (int n = 1; n <= c.steps; ++n) {
      fault::fail_nth_spawn_step(n);
      auto child = Child::spawn(c.options);
      fault::reset();
      ASSERT_FALSE(child.has_value()) << "step " << n << " of " << c.steps;
      EXPECT_EQ(child.error().code, ENOMEM) << "step " << n;
    }
    auto whole = run_to_end(c.options, {}, 30s);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_TRUE(whole->status.success());
  }
}

TEST(Pipes, EchoThroughCat) {
  auto cat = Child::spawn({.program = "/bin/cat"});
  ASSERT_TRUE(cat.has_value());
  ASSERT_TRUE(cat->write_stdin("hello\n").has_value());
  ASSERT_TRUE(cat->write_stdin("world\n").has_value());
  cat->close_stdin();
  EXPECT_EQ(read_to_end(*cat), "hello\nworld\n");
  std::string err;
  EXPECT_EQ(cat->read_stderr(err, 30s).value(), ReadOutcome::kEnd);
  auto status = cat->wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success());
}

TEST(Pipes, UnpipedStreamsUseTheNullDevice) {
  // stdin from /dev/null ends at once; stdout to /dev/null leaves nothing to read.
  auto cat = Child::spawn({.program = "/bin/cat", .pipe_stdin = false, .pipe_stderr = false});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(read_to_end(*cat), "");
  EXPECT_TRUE(cat->wait(30s).value().value().success());
  EXPECT_FALSE(cat->write_stdin("x").has_value());

  auto quiet =
      run_to_end({.program = "/bin/echo", .args = {"lost"}, .pipe_stdout = false}, {}, 30s);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->out, "");
  EXPECT_TRUE(quiet->status.success());
}

TEST(Pipes, ReadTimesOutAndTheStreamStillWorks) {
  auto cat = Child::spawn({.program = "/bin/cat"});
  ASSERT_TRUE(cat.has_value());
  std::string out;
  const std::int64_t start = monotonic_us();
  EXPECT_EQ(cat->read_stdout(out, 100ms).value(), ReadOutcome::kTimedOut);
  EXPECT_GE(elapsed_ms_since(start), 100);
  EXPECT_EQ(out, "");
  ASSERT_TRUE(cat->write_stdin("late\n").has_value());
  while (out != "late\n") {
    ASSERT_EQ(cat->read_stdout(out, 30s).value(), ReadOutcome::kData);
  }
}

TEST(Pipes, WritingToAChildThatStoppedReadingIsEpipeNotASignal) {
  // SIGPIPE keeps its default in this process: a raised signal would end the test binary.
  auto child = Child::spawn({.program = "/bin/true"});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait(30s).value().has_value());
  const std::string big(256 * 1024, 'x');  // more than a pipe holds, so a write must hit EPIPE
  auto wrote = child->write_stdin(big);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().code, EPIPE);
}

// Whether SIGPIPE (13) is set in the SigIgn mask that follows `who` in the helper's report.
std::optional<bool> sigpipe_ignored(const std::string& report, const std::string& who) {
  const std::string key = who + " SigIgn:\t";
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::uint64_t mask = std::stoull(report.substr(at + key.size(), 16), nullptr, 16);
  return ((mask >> (13 - 1)) & 1) != 0;
}

TEST(Signals, ChildrenStartWithSigpipeAtItsDefault) {
  // The helper ignores SIGPIPE itself, then starts a child that reports its own mask.
  auto report = run_to_end(
      {.program = executable_path().value(), .args = {testing::kReportSigpipeFlag}}, {}, 30s);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->status.success()) << report->err;
  EXPECT_EQ(sigpipe_ignored(report->out, "parent"), true) << report->out;
  EXPECT_EQ(sigpipe_ignored(report->out, "child"), false) << report->out;
}

TEST(Lifetime, WaitTimesOutThenKillReaps) {
  auto sleeper = Child::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper.has_value());
  const std::int64_t start = monotonic_us();
  auto early = sleeper->wait(150ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_GE(elapsed_ms_since(start), 150);

  const ExitStatus killed = sleeper->kill();
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, kSigKill);
  EXPECT_FALSE(path_exists("/proc/" + std::to_string(sleeper->pid())));  // reaped, not a zombie
  auto later = sleeper->wait(0ms);
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ((*later)->signal, kSigKill);
  EXPECT_EQ(sleeper->kill().signal, kSigKill);
}

TEST(Lifetime, ExitCodeIsReported) {
  auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(child.has_value());
  auto status = child->wait(30s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->exited);
  EXPECT_EQ((*status)->code, 7);
  EXPECT_FALSE((*status)->success());
}

TEST(Lifetime, DestructorKillsAndReapsARunningChild) {
  int pid = -1;
  {
    auto sleeper = Child::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(sleeper.has_value());
    pid = sleeper->pid();
    Child moved = std::move(*sleeper);
    EXPECT_EQ(sleeper->pid(), -1);
    ASSERT_TRUE(path_exists("/proc/" + std::to_string(pid)));
  }
  EXPECT_FALSE(path_exists("/proc/" + std::to_string(pid)));
}

TEST(RunToEnd, DrainsBothStreamsBeyondPipeCapacity) {
  // tee writes every block to stdout and stderr in turn, so a runner that drained one stream
  // at a time, or fed all input before reading, would stall with the child.
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  const std::int64_t start = monotonic_us();
  auto run = run_to_end({.program = "/usr/bin/tee", .args = {"/dev/stderr"}}, input, 60s);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->out == input);
  EXPECT_TRUE(run->err == input);
  RecordProperty("ms_for_3MiB_in_6MiB_out", std::to_string(elapsed_ms_since(start)));
}

TEST(RunToEnd, ChildThatIgnoresItsInputStillFinishes) {
  const std::string input(1024 * 1024, 'x');
  auto run = run_to_end({.program = "/bin/echo", .args = {"done"}}, input, 30s);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunToEnd, TimeOutKillsTheChild) {
  const std::int64_t start = monotonic_us();
  auto run = run_to_end({.program = "/bin/sleep", .args = {"30"}}, {}, 300ms);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, kSigKill);
  EXPECT_GE(elapsed_ms_since(start), 300);
  EXPECT_LT(elapsed_ms_since(start), 10'000);

  // A child that closes its outputs and keeps running is caught by the same deadline.
  auto detached =
      run_to_end({.program = "/bin/sh", .args = {"-c", "exec >&- 2>&-; sleep 30"}}, {}, 300ms);
  ASSERT_TRUE(detached.has_value());
  EXPECT_TRUE(detached->timed_out);
  EXPECT_LT(elapsed_ms_since(start), 20'000);
}

TEST(RunToEnd, EndsWithTheChildThoughAProcessItStartedHoldsItsPipes) {
  TestDir dir;
  // The background loop keeps both pipes open after the shell has exited.
  auto run = run_to_end(
      {.program = "/bin/sh",
       .args = {"-c", "echo hi; (" + wait_for(dir.file("go")) + ") & echo err >&2; exit 3"}},
      {}, 60s);
  touch(dir.file("go"));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(run->err, "err\n");
}

TEST(RunToEnd, KeepsTheFirstBytesAndDrainsTheRest) {
  // Far more than a pipe holds: a runner that stopped reading would stall the child, one that
  // closed the pipe would kill it (SIGPIPE), and the exit would not be 0.
  auto run =
      run_to_end({.program = "/bin/sh",
                  .args = {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}},
                 {}, 60s, {.keep_out = 1000, .keep_err = 0});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, std::string(1000, '\0'));
  EXPECT_EQ(run->err, "");
}

TEST(LetRun, TheChildRunsOnWithItsOutputDrainedAndIsReapedWhenItEnds) {
  TestDir dir;
  const std::size_t threads = own_threads();
  // The child waits for its input to end (let_run closes it), then writes more than its pipes
  // hold, and only once every write went through leaves its mark; then it waits for its cue.
  const std::string script =
      "cat >/dev/null; head -c 1000000 /dev/zero && "
      "head -c 1000000 /dev/zero >&2 && echo > '" +
      dir.file("wrote") + "'; " + wait_for(dir.file("go"));
  auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", script}});
  ASSERT_TRUE(child.has_value());
  const int pid = child->pid();
  ASSERT_TRUE(child->let_run().has_value());
  EXPECT_EQ(child->pid(), -1);
  child = std::unexpected(OsError{});  // dropping the object must not touch the child

  EXPECT_TRUE(eventually([&] { return path_exists(dir.file("wrote")); }))
      << "output after let_run blocked the child or killed it";
  const auto running = process_stat(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(running->state, 'Z');

  touch(dir.file("go"));
  EXPECT_TRUE(eventually([&] { return !process_stat(pid).has_value(); }))
      << "left as state " << process_stat(pid).value_or(test_support::ProcessStat{}).state;
  // The reaper's thread has gone with the last child it held.
  EXPECT_TRUE(eventually([&] { return own_threads() == threads; }));
}

TEST(LetRun, RunToEndCanLeaveAChildRunningAtItsTimeOut) {
  TestDir dir;
  const std::size_t threads = own_threads();
  const std::string pid_file = dir.file("pid");
  const std::int64_t start = monotonic_us();
  auto run =
      run_to_end({.program = "/bin/sh",
                  .args = {"-c", "echo $$ > '" + pid_file + "'; " + wait_for(dir.file("go"))}},
                 {}, 300ms, {.at_time_out = AtTimeOut::kLetRun});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_GE(elapsed_ms_since(start), 300);

  std::string pid_text;
  ASSERT_TRUE(eventually([&] {
    pid_text = read_text_file(pid_file).value_or("");
    return pid_text.ends_with('\n');
  }));
  const int pid = std::stoi(pid_text);
  const auto running = process_stat(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(running->state, 'Z');  // alive, not killed

  touch(dir.file("go"));
  EXPECT_TRUE(eventually([&] { return !process_stat(pid).has_value(); }));
  EXPECT_TRUE(eventually([&] { return own_threads() == threads; }));
}

}  // namespace
}  // namespace platform
