/*
 * Chooses the test's seed from QRM_TEST_SEED or std::random_device, then records it as a test
 * property and prints its replay line.
 */
#include "tests/support/seed.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>

#include "platform/system.h"

namespace test_support {

std::uint64_t test_seed() {
  std::uint64_t seed = 0;
  bool given = false;
  if (auto text = platform::get_env(kSeedVariable); text && !text->empty()) {
    const char* end = text->data() + text->size();
    auto [stop, error] = std::from_chars(text->data(), end, seed);
    // The whole text must be one decimal number, so '12x', '0x10', a sign, a leading space and
    // 2^64 all fail.
    given = error == std::errc() && stop == end;
    if (!given) {
      ADD_FAILURE() << kSeedVariable << " is not a decimal number below 2^64: '" << *text << "'";
    }
  }
  if (!given) {
    std::random_device device;
    // Two draws of random_device fill the high and low halves of a fresh seed.
    seed = (std::uint64_t{device()} << 32) | device();
  }
  const std::string shown = std::to_string(seed);
  ::testing::Test::RecordProperty("seed", shown);
  std::fprintf(stderr, "seed=%s (replay with %s=%s)\n", shown.c_str(), kSeedVariable,
               shown.c_str());
  return seed;
}

}  // namespace test_support
