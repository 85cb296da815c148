// A process for the chassis kill tests to start and kill.
//
//   chassis_store_child supersede PATH   prints "S", supersedes the narrow table at PATH by the
//                                         wide layout (kill_tables.h), then prints
//                                         "D <replaced|current> <microseconds it took>" or
//                                         "E <step> <code>".
#include <cstdio>
#include <string>

#include "chassis/tables.h"
#include "platform/system.h"
#include "tests/chassis/kill_tables.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "supersede") {
    std::fprintf(stderr, "usage: chassis_store_child supersede PATH\n");
    return 2;
  }
  std::printf("S\n");
  std::fflush(stdout);
  const std::int64_t start = platform::monotonic_us();
  auto done = chassis::supersede_table(argv[2], chassis::testing::kKillWhat,
                                       chassis::testing::wide_fields(), 16);
  if (!done) {
    std::printf("E %d %s\n", static_cast<int>(done.error().step),
                chassis::store_failure(done.error()).c_str());
    return 3;
  }
  std::printf("D %s %lld\n", *done == chassis::Superseded::kReplaced ? "replaced" : "current",
              static_cast<long long>(platform::monotonic_us() - start));
  return 0;
}
