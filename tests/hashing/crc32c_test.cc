// CRC-32C: the check value and the RFC 3720 vectors, the seeded form, and agreement of every
// kernel with a bit-at-a-time reference.
#include "hashing/crc32c.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hashing/crc32c_kernels.h"
#include "tests/support/seed.h"

namespace qrm {

// Names the path in failure messages.
void PrintTo(Crc32cPath path, std::ostream* os) { *os << crc32c_path_name(path); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte is the low 8 bits of one generator draw. Callers seed the generator with a constant,
// so the data is the same on every run.
Bytes random_bytes(std::size_t size, std::mt19937_64& rng) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// The definition itself: reflected, one bit at a time, on the raw register.
std::uint32_t reference_update(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    reg ^= bytes[i];
    // Each bit shifts the register right and XORs in the reflected polynomial when the bit shifted
    // out was 1. Here 0u - (reg & 1) is all ones or all zeros, which picks the polynomial or
    // nothing without a branch.
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0x82f63b78u & (0u - (reg & 1)));
  }
  return reg;
}

// The public function through each path the processor offers.
class Crc32cPathTest : public ::testing::TestWithParam<Crc32cPath> {
 protected:
  void SetUp() override {
    force_crc32c_path(GetParam());
    // Forcing a path the processor lacks leaves another path active, and that difference is what
    // triggers the skip.
    if (active_crc32c_path() != GetParam()) GTEST_SKIP() << "processor lacks this path";
  }
  // Restores automatic choice so that no later test runs on a forced path.
  void TearDown() override { force_crc32c_path(Crc32cPath::kAuto); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Crc32cPathTest,
                         ::testing::Values(Crc32cPath::kPortable, Crc32cPath::kSse42,
                                           Crc32cPath::kPclmul, Crc32cPath::kVpclmul),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(Crc32cPathTest, PublishedVectors) {
  Bytes zeros(32, 0x00), ones(32, 0xff), incrementing(32), decrementing(32);
  for (int i = 0; i < 32; ++i) {
    incrementing[i] = static_cast<std::uint8_t>(i);
    decrementing[i] = static_cast<std::uint8_t>(31 - i);
  }
  // "123456789" gives the check value. The empty input gives 0 because the inversions before and
  // after cancel when no byte is processed.
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(incrementing), 0x46DD794Eu);
  EXPECT_EQ(crc32c(decrementing), 0x113FDB5Cu);
}

TEST_P(Crc32cPathTest, SeedContinuesAnEarlierPiece) {
  std::mt19937_64 rng(7);
  const Bytes data = random_bytes(5000, rng);
  const std::span<const std::uint8_t> all(data);
  const std::uint32_t whole = crc32c(all);
  for (std::size_t split : {0u, 1u, 7u, 64u, 255u, 256u, 1000u, 4999u, 5000u}) {
    SCOPED_TRACE(split);
    // The CRC of the tail, seeded with the CRC of the head, equals the CRC of the whole. This
    // covers an empty head (split 0), an empty tail (split 5000), and splits around 64 and 256.
    EXPECT_EQ(crc32c(all.subspan(split), crc32c(all.first(split))), whole);
  }
  // A seed is not a no-op: the empty input returns it, other inputs depend on it.
  EXPECT_EQ(crc32c(std::string_view(), 0x12345678u), 0x12345678u);
  EXPECT_NE(crc32c(all, 1), whole);
}

TEST_P(Crc32cPathTest, AgreesWithReferenceOnEveryLength) {
  std::mt19937_64 rng(8);
  const Bytes data = random_bytes(1024 + 64, rng);
  for (std::size_t n = 0; n <= 1024; ++n) {
    // Varying the start also varies the alignment of every load.
    const std::size_t offset = n % 61;
    // A new seed for each length also tests the seeded form on every length.
    const std::uint32_t seed = static_cast<std::uint32_t>(rng());
    // crc32c takes and returns finished CRCs, so the raw register starts at ~seed and the result
    // is inverted back.
    const std::uint32_t expected = ~reference_update(~seed, data.data() + offset, n);
    ASSERT_EQ(crc32c(std::span<const std::uint8_t>(data.data() + offset, n), seed), expected)
        << "length " << n;
  }
}

// Each kernel on its own, on lengths past every kernel's thresholds and unrolled strides.
struct Kernel {
  const char* name;
  // Works on the raw register with no inversion, which is why it is compared directly with
  // reference_update.
  crc32c_detail::UpdateFn update;
  bool (*supported)();

  friend void PrintTo(const Kernel& kernel, std::ostream* os) { *os << kernel.name; }
};

class Crc32cKernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    // A kernel the processor lacks is skipped rather than run.
    if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Kernels, Crc32cKernelTest,
    ::testing::Values(Kernel{"portable", crc32c_detail::update_portable, [] { return true; }},
                      Kernel{"sse42", crc32c_detail::update_sse42,
                             [] { return crc32c_detail::cpu_features().sse42; }},
                      Kernel{"pclmul", crc32c_detail::update_pclmul,
                             [] { return crc32c_detail::cpu_features().sse42; }},
                      Kernel{"vpclmul", crc32c_detail::update_vpclmul,
                             [] { return crc32c_detail::cpu_features().vpclmul; }}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(Crc32cKernelTest, AgreesWithReferenceOnEveryLength) {
  std::mt19937_64 rng(9);
  const Bytes data = random_bytes(2048 + 64, rng);
  for (std::size_t n = 0; n <= 2048; ++n) {
    // Because 7 and 64 share no factor, the offset takes every value from 0 to 63 as n runs
    // through 64 lengths.
    const std::size_t offset = (n * 7) % 64;
    const std::uint32_t reg = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(GetParam().update(reg, data.data() + offset, n),
              reference_update(reg, data.data() + offset, n))
        << "length " << n << ", offset " << offset;
  }
}

TEST_P(Crc32cKernelTest, AgreesWithReferenceOnLongInputs) {
  std::mt19937_64 rng(10);
  // 3 MiB plus room for the start offset of 3. The sizes are 3 MiB itself, 61 bytes past it, and
  // 64 KiB.
  const Bytes data = random_bytes((3 << 20) + 64, rng);
  for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 61, std::size_t{65536}}) {
    const std::uint32_t reg = static_cast<std::uint32_t>(rng());
    EXPECT_EQ(GetParam().update(reg, data.data() + 3, size),
              reference_update(reg, data.data() + 3, size))
        << "size " << size;
  }
}

TEST(Crc32cPaths, ForcingAndEnvironmentValueChooseThePath) {
  // Forces a path and reports whether it stayed active, so the chain below picks the best path the
  // processor supports.
  auto has = [](Crc32cPath path) {
    force_crc32c_path(path);
    return active_crc32c_path() == path;
  };
  const Crc32cPath best = has(Crc32cPath::kVpclmul)  ? Crc32cPath::kVpclmul
                          : has(Crc32cPath::kPclmul) ? Crc32cPath::kPclmul
                          : has(Crc32cPath::kSse42)  ? Crc32cPath::kSse42
                                                     : Crc32cPath::kPortable;
  force_crc32c_path(Crc32cPath::kAuto);
  EXPECT_EQ(active_crc32c_path(), best);
  // With no environment value the choice is that same best path.
  EXPECT_EQ(choose_crc32c_path(std::nullopt), best);
  const struct {
    std::optional<std::string_view> value;
    Crc32cPath wanted;  // kAuto: the best available
  } cases[] = {
      {"auto", Crc32cPath::kAuto},         {"", Crc32cPath::kAuto},
      {"hardware", Crc32cPath::kAuto},     {"SSE42", Crc32cPath::kAuto},
      {"portable", Crc32cPath::kPortable}, {"sse42", Crc32cPath::kSse42},
      {"pclmul", Crc32cPath::kPclmul},     {"vpclmul", Crc32cPath::kVpclmul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Only the exact lower-case names of a supported path select it. "auto", empty, "hardware",
    // "SSE42" and unsupported paths all give the best path.
    const bool supported = c.wanted != Crc32cPath::kAuto && has(c.wanted);
    EXPECT_EQ(choose_crc32c_path(c.value), supported ? c.wanted : best);
  }
  // has() leaves its last forced path active, so automatic choice is restored.
  force_crc32c_path(Crc32cPath::kAuto);
}

}  // namespace
}  // namespace qrm

namespace qrm {
namespace {

// A CRC brought up to date by crc32c_change equals the CRC of the changed bytes, wherever the
// change falls (first byte, middle, last bytes) and however long it is.
TEST(Crc32cChange, FollowsBytesChangedInPlace) {
  std::mt19937_64 rng(test_support::test_seed());
  for (std::size_t length : {2u, 3u, 64u, 1000u, 70000u}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Each change spans two bytes, at the start, the middle or the very end. Lengths start at 2,
    // so at + 1 always stays inside the buffer.
    for (std::size_t at : {std::size_t{0}, (length - 2) / 2, length - 2}) {
      const std::uint32_t before = crc32c(bytes);
      // The first byte is forced odd so that it is never zero and every change alters the data.
      const std::array<std::uint8_t, 2> delta{static_cast<std::uint8_t>(rng() | 1),
                                              static_cast<std::uint8_t>(rng())};
      std::vector<std::uint8_t> changed = bytes;
      changed[at] ^= delta[0];
      changed[at + 1] ^= delta[1];
      // crc32c_change takes the XOR pattern and the count of bytes after it. For 64 bytes changed
      // at 31 that count is 64 - 31 - 2 = 31, and XORing its result into the old CRC must give the
      // new one.
      EXPECT_EQ(crc32c(changed), before ^ crc32c_change(delta, length - at - 2))
          << length << " bytes, changed at " << at;
    }
  }
}

}  // namespace
}  // namespace qrm
