/*
 * Runs the built server with various command lines and checks its exit code, standard output and
 * standard error. -V or --version alone prints the version and exits 0. Every other shape, such as
 * extra arguments, serve without a transport, or wrong case, exits 2 with the usage on standard
 * error. A role that is not exactly authority, spoke or hub exits 2 with its own message.
 */
#include "tarnwick-mcp/startup/cli.h"

#include <gtest/gtest.h>

#include "server_process.h"

namespace tarnwick_mcp::testing {
namespace {

TEST(CommandLine, VersionStandsAlone) {
  for (const char* flag : {"-V", "--version"}) {
    Outcome o = run_server({flag});
    EXPECT_EQ(o.exit_code, 0) << flag;
    EXPECT_EQ(o.out, "tarnwick-mcp 0.3.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, AnythingElsePrintsTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--version", "extra"},
      {"-V", "-V"},
      {"serve"},
      {"serve", "--http"},
      {"serve", "--role", "authority"},
      {"Serve", "--stdio"},
      {"help"},
  };
  for (const auto& args : cases) {
    Outcome o = run_server(args);
    EXPECT_EQ(o.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, usage_text());
  }
  std::string usage = usage_text();
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Velmara Mobile — tarnwick-mcp 0.3.0");
  // The usage text is held to exactly nine line feeds.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 9);
}

TEST(CommandLine, RoleMustBeAnExactWord) {
  for (const char* role : {"boss", "Authority", ""}) {
    Outcome o = run_server({"serve", "--role", role, "--stdio"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "tarnwick-mcp: unknown role '" + std::string(role) +
                         "'; expected authority|spoke|hub\n");
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace tarnwick_mcp::testing
