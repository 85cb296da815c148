/*
 * Tests test_seed by setting QRM_TEST_SEED through ScopedVariable and capturing stderr. Decimal
 * values, including the largest 64-bit value and zero, must come back as given. An empty or unset
 * variable yields a fresh seed whose printed line must still match. Malformed values must produce
 * a non-fatal failure.
 */
#include "tests/support/seed.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/child_environment.h"

namespace test_support {
namespace {

// The seed given back, or a fresh one, is printed with the line that replays it.
TEST(TestSeed, IsTakenFromTheVariableOrFreshAndAlwaysPrinted) {
  const struct {
    const char* value;  // nullptr: the variable is unset
    std::optional<std::uint64_t> seed;
  } cases[] = {
      {"18446744073709551615", UINT64_MAX},
      {"0", 0},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // ScopedVariable can only set a value, so the unset case sets an empty one and then removes
    // it. The destructor still puts back whatever was there before.
    ScopedVariable variable(kSeedVariable, c.value ? c.value : "");
    if (!c.value) ::unsetenv(kSeedVariable);
    ::testing::internal::CaptureStderr();
    const std::uint64_t seed = test_seed();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.seed) {
      EXPECT_EQ(seed, *c.seed);
    }
    const std::string shown = std::to_string(seed);
    EXPECT_EQ(printed, "seed=" + shown + " (replay with QRM_TEST_SEED=" + shown + ")\n");
  }
}

TEST(TestSeed, AValueThatIsNotANumberFailsTheTest) {
  for (const char* bad : {"12x", "-1", " 7", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    ScopedVariable variable(kSeedVariable, bad);
    EXPECT_NONFATAL_FAILURE(test_seed(), "QRM_TEST_SEED is not a decimal number below 2^64");
  }
}

}  // namespace
}  // namespace test_support
