// Every program a test starts runs in a clean environment: PATH, the sanitizers' settings, and
// the variables the test names. Nothing else of the shell that ran the tests reaches it, so a
// developer's DORSK_ROOT, ORVANE_*, TARNWICK_*, VELMARA_CAP or QRM_* cannot steer the program
// under test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace test_support {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The names this process passes on to every child when it has them; everything else a child
// sees comes from the test. The sanitizer settings change how a sanitized child reports, never
// what it does.
inline constexpr const char* kPassedOn[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                            "LSAN_OPTIONS"};

// Spawn options that start `program` with `args` in an environment of kPassedOn and
// `variables` only; of two pairs with one name the later wins. The other options keep their
// defaults for the caller to set. The child is started through /usr/bin/env, which replaces
// itself with the program: the child's process id, exit status and signals are the program's.
// A program path holding '=' cannot be started this way and fails the test.
platform::SpawnOptions clean_child(const std::string& program, std::vector<std::string> args = {},
                                   const Environment& variables = {});

// Sets a variable of this process for the life of the object, then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value)
      : name_(name), saved_(platform::get_env(name)) {
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace test_support
