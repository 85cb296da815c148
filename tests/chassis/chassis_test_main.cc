// chassis_test doubles as its own helper: run with kPrintRootFlag it prints chassis_root() as
// seen from wherever this executable file lies, which is how the ancestor walk is tested.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "chassis/environment.h"
#include "tests/chassis/chassis_fixture.h"

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == std::string(chassis::testing::kPrintRootFlag)) {
    std::cout << chassis::chassis_root() << std::flush;
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
