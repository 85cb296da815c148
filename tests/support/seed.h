// Random choices in a test come from one seed that the test reports, so that a failing run can
// be replayed: QRM_TEST_SEED=<seed> hands the seed back. The seed fixes every choice drawn from
// it; what also depends on timing (where a kill lands in a child's work) can still differ.
#pragma once

#include <cstdint>

namespace test_support {

inline constexpr char kSeedVariable[] = "QRM_TEST_SEED";

// The seed of the running test: QRM_TEST_SEED when it holds one (a decimal number), else a
// fresh one. Either way it is recorded as the test's "seed" property (in the XML and JSON reports)
// and printed on stderr as "seed=N (replay with QRM_TEST_SEED=N)". A value that is not a number
// fails the test, and a fresh seed is used instead.
std::uint64_t test_seed();

}  // namespace test_support
