/*
 * Skips the program name, ignores SIGPIPE so broken-pipe writes fail instead, and runs the CLI.
 */
#include <string>
#include <vector>

#include "platform/system.h"
#include "tarnwick-mcp/startup/cli.h"

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwick_mcp::run_cli(args);
}
