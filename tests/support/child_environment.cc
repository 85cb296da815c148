/*
 * Builds spawn options that run a program through `env -i`, so the child starts from an empty
 * environment. It is then given, in order, the kPassedOn variables this process has, the test's
 * pairs, and the program with its arguments. A bad variable name, or a program path holding '=',
 * fails the test without stopping it.
 */
#include "tests/support/child_environment.h"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/system.h"

namespace test_support {

platform::SpawnOptions clean_child(const std::string& program, std::vector<std::string> args,
                                   const Environment& variables) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/env";
  // `env -i -- NAME=VALUE... PROGRAM ARGS...`: the first argument without '=' is the program.
  options.args = {"-i", "--"};
  for (const char* name : kPassedOn) {
    if (auto value = platform::get_env(name))
      options.args.push_back(std::string(name) + "=" + *value);
  }
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find('=') != std::string::npos) {
      ADD_FAILURE() << "not a variable name: '" << name << "'";
      continue;
    }
    // Because test pairs come after the passed-on pairs, a test pair overrides an inherited value
    // of the same name.
    options.args.push_back(name + "=" + value);
  }
  if (program.find('=') != std::string::npos) {
    ADD_FAILURE() << "a program path holding '=' would be read as a variable: " << program;
  }
  options.args.push_back(program);
  options.args.insert(options.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  return options;
}

}  // namespace test_support
