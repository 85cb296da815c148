// The test binary doubles as its own helper process: run with a helper flag it does one small
// job for a test in the parent instead of running the tests.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/platform/helper_modes.h"

namespace {

// Holds the writer lock on path until standard input ends, printing "locked" once it holds it,
// or prints "refused {errno}" and exits 3.
int hold_writer(const std::string& path) {
  auto writer = platform::File::open_writer(path);
  if (!writer) {
    std::cout << "refused " << writer.error().code << std::endl;
    return 3;
  }
  std::cout << "locked" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// Ignores SIGPIPE, then prints this process's ignored-signal mask and that of a child it starts.
int report_sigpipe() {
  platform::ignore_sigpipe();
  auto own = platform::read_text_file("/proc/self/status");
  platform::SpawnOptions options{.program = "/bin/grep", .args = {"SigIgn", "/proc/self/status"}};
  auto child = platform::run_to_end(options, {});
  if (!own || !child || own->find("SigIgn") == std::string::npos) return 4;
  const std::size_t start = own->find("SigIgn");
  std::cout << "parent " << own->substr(start, own->find('\n', start) + 1 - start) << "child "
            << child->out << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == std::string(platform::testing::kHoldWriterFlag)) {
    return hold_writer(argv[2]);
  }
  if (argc == 2 && argv[1] == std::string(platform::testing::kReportSigpipeFlag)) {
    return report_sigpipe();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
