// SHA-256: the FIPS 180-4 vectors, the streaming form, sha256_many, and agreement of every
// processor path with the portable one.
#include "hashing/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qrm {

// Names the path in failure messages.
void PrintTo(Sha256Path path, std::ostream* os) { *os << sha256_path_name(path); }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::mt19937_64& rng) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<Bytes>& messages) {
  return {messages.begin(), messages.end()};
}

// Runs each test once per path; a path this processor lacks is skipped, not silently
// replaced by the portable one.
class Sha256PathTest : public ::testing::TestWithParam<Sha256Path> {
 protected:
  void SetUp() override {
    force_sha256_path(GetParam());
    if (active_sha256_path() != GetParam()) GTEST_SKIP() << "processor lacks this path";
  }
  void TearDown() override { force_sha256_path(Sha256Path::kAuto); }

  // The reference: the portable path, itself checked against the published vectors.
  static Digest portable_digest(std::span<const std::uint8_t> bytes) {
    force_sha256_path(Sha256Path::kPortable);
    const Digest digest = sha256(bytes);
    force_sha256_path(GetParam());
    return digest;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha256PathTest,
                         ::testing::Values(Sha256Path::kPortable, Sha256Path::kAvx2,
                                           Sha256Path::kShaNi, Sha256Path::kAvx512),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

struct Vector {
  std::string message;
  const char* hex;
};

const std::vector<Vector>& fips_vectors() {
  static const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST_P(Sha256PathTest, PublishedVectors) {
  for (const auto& v : fips_vectors()) {
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(sha256_hex(v.message), v.hex);
    EXPECT_EQ(digest_hex(sha256(v.message)), v.hex);
    const std::vector<std::string_view> one = {v.message};
    const auto many = sha256_many(std::span<const std::string_view>(one));
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(digest_hex(many[0]), v.hex);
  }
  // The byte-span overload hashes the same bytes as the text overload.
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(abc)), fips_vectors()[1].hex);
}

TEST_P(Sha256PathTest, StreamingInPiecesMatchesOneShot) {
  std::mt19937_64 rng(1);
  const Bytes message = random_bytes(1000, rng);
  const Digest whole = sha256(message);
  for (std::size_t piece : {1u, 63u, 64u, 65u}) {
    SCOPED_TRACE(piece);
    Sha256State state;
    sha256_init(state);
    for (std::size_t at = 0; at < message.size(); at += piece) {
      const std::size_t n = std::min(piece, message.size() - at);
      sha256_update(state, std::span<const std::uint8_t>(message.data() + at, n));
      sha256_update(state, std::string_view());
    }
    EXPECT_EQ(sha256_final(state), whole);
  }
  // Irregular pieces cross the block buffer at every offset.
  Sha256State state;
  sha256_init(state);
  std::size_t at = 0;
  for (std::size_t piece = 0; at < message.size(); ++piece) {
    const std::size_t n = std::min(piece % 131, message.size() - at);
    sha256_update(state, std::span<const std::uint8_t>(message.data() + at, n));
    at += n;
  }
  EXPECT_EQ(sha256_final(state), whole);
}

TEST_P(Sha256PathTest, ManyOfEmptyList) {
  EXPECT_TRUE(sha256_many(std::span<const std::span<const std::uint8_t>>()).empty());
  EXPECT_TRUE(sha256_many(std::span<const std::string_view>()).empty());
}

TEST_P(Sha256PathTest, ManyMatchesSingleAtEveryPosition) {
  std::mt19937_64 rng(2);
  // Lengths straddling the one/two and two/three block boundaries, in no order.
  std::vector<std::size_t> lengths = {0, 55, 56, 63, 64, 119, 120};
  while (lengths.size() < 17) lengths.push_back(rng() % 300);
  std::shuffle(lengths.begin(), lengths.end(), rng);
  std::vector<Bytes> messages;
  for (std::size_t n : lengths) messages.push_back(random_bytes(n, rng));
  const auto digests = sha256_many(spans_of(messages));
  ASSERT_EQ(digests.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(digests[i], sha256(messages[i])) << "position " << i << ", length " << lengths[i];
  }
}

TEST_P(Sha256PathTest, ManyWithUnequalLanes) {
  // After sorting, one group of sixteen holds block counts from 1 to 50: lanes finish at
  // different blocks and must keep their own chaining words. The first ten alone are too few
  // for a group and go where the leftovers go; in the two-lane pipeline, lanes refill at
  // different steps.
  std::mt19937_64 rng(3);
  const std::vector<std::size_t> lengths = {3100, 0, 1000, 5,   64,  200, 55, 56,
                                            130,  7, 2000, 119, 120, 1,   63, 3000};
  std::vector<Bytes> messages;
  for (std::size_t n : lengths) messages.push_back(random_bytes(n, rng));
  for (std::size_t count : {std::size_t{10}, lengths.size()}) {
    const std::vector<Bytes> some(messages.begin(), messages.begin() + count);
    const auto digests = sha256_many(spans_of(some));
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(digests[i], portable_digest(some[i])) << "length " << lengths[i];
    }
  }
}

TEST_P(Sha256PathTest, ManyWhoseOrderBreaksPartway) {
  // Block counts rise for 40 messages, then fall: the first groups are hashed in input order,
  // the rest after sorting; every digest must land at its own position.
  std::mt19937_64 rng(6);
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < 40; ++i) messages.push_back(random_bytes(10 * i, rng));
  for (std::size_t i = 0; i < 13; ++i) messages.push_back(random_bytes(300 - 20 * i, rng));
  const auto digests = sha256_many(spans_of(messages));
  ASSERT_EQ(digests.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(digests[i], portable_digest(messages[i])) << "position " << i;
  }
}

TEST_P(Sha256PathTest, AgreesWithPortableOnEveryLength) {
  std::mt19937_64 rng(4);
  std::vector<Bytes> messages;
  for (std::size_t n = 0; n <= 1024; ++n) messages.push_back(random_bytes(n, rng));
  std::vector<Digest> expected;
  for (const auto& m : messages) expected.push_back(portable_digest(m));
  for (std::size_t n = 0; n < messages.size(); ++n) {
    ASSERT_EQ(sha256(messages[n]), expected[n]) << "length " << n;
  }
  // sha256_many in length order (no sort needed) and shuffled (sorted inside).
  auto digests = sha256_many(spans_of(messages));
  for (std::size_t n = 0; n < messages.size(); ++n) {
    ASSERT_EQ(digests[n], expected[n]) << "many, length " << n;
  }
  std::vector<std::size_t> order(messages.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::span<const std::uint8_t>> shuffled;
  for (std::size_t i : order) shuffled.emplace_back(messages[i]);
  digests = sha256_many(shuffled);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(digests[k], expected[order[k]]) << "shuffled, length " << order[k];
  }
}

TEST_P(Sha256PathTest, AgreesWithPortableOnLongInputs) {
  std::mt19937_64 rng(5);
  const Bytes long_message = random_bytes((3 << 20) + 17, rng);
  const Digest expected = portable_digest(long_message);
  EXPECT_EQ(sha256(long_message), expected);
  // Nine long messages of different lengths beside short ones: long lanes in a full group
  // and among the leftovers.
  std::vector<Bytes> messages;
  for (int i = 0; i < 9; ++i) messages.push_back(random_bytes((1 << 18) + 4099 * i, rng));
  for (int i = 0; i < 12; ++i) messages.push_back(random_bytes(65, rng));
  const auto digests = sha256_many(spans_of(messages));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(digests[i], portable_digest(messages[i])) << "message " << i;
  }
}

TEST(Sha256Paths, ForcingIsReportedAndAutoPicksTheFastest) {
  auto has = [](Sha256Path path) {
    force_sha256_path(path);
    return active_sha256_path() == path;
  };
  const bool has_avx512 = has(Sha256Path::kAvx512);
  const bool has_shani = has(Sha256Path::kShaNi);
  const bool has_avx2 = has(Sha256Path::kAvx2);
  const Sha256Path best = has_avx512  ? Sha256Path::kAvx512
                          : has_shani ? Sha256Path::kShaNi
                          : has_avx2  ? Sha256Path::kAvx2
                                      : Sha256Path::kPortable;
  EXPECT_TRUE(has(Sha256Path::kPortable));
  force_sha256_path(Sha256Path::kAuto);
  EXPECT_EQ(active_sha256_path(), best);
  // A path the processor lacks falls back to the best it has.
  for (Sha256Path path : {Sha256Path::kAvx512, Sha256Path::kShaNi, Sha256Path::kAvx2}) {
    force_sha256_path(path);
    EXPECT_TRUE(active_sha256_path() == path || active_sha256_path() == best)
        << sha256_path_name(path);
  }
  force_sha256_path(Sha256Path::kAuto);
}

TEST(Sha256Paths, EnvironmentValueChoosesThePath) {
  const Sha256Path best = choose_sha256_path(std::nullopt);
  force_sha256_path(Sha256Path::kAuto);
  EXPECT_EQ(best, active_sha256_path());
  const struct {
    std::optional<std::string_view> value;
    Sha256Path wanted;  // kAuto: the best available
  } cases[] = {
      {std::nullopt, Sha256Path::kAuto}, {"auto", Sha256Path::kAuto},
      {"", Sha256Path::kAuto},           {"fastest", Sha256Path::kAuto},
      {"AVX2", Sha256Path::kAuto},       {"portable", Sha256Path::kPortable},
      {"avx2", Sha256Path::kAvx2},       {"shani", Sha256Path::kShaNi},
      {"avx512", Sha256Path::kAvx512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    force_sha256_path(c.wanted);
    const bool supported = active_sha256_path() == c.wanted;
    EXPECT_EQ(choose_sha256_path(c.value), supported ? c.wanted : best);
  }
  force_sha256_path(Sha256Path::kAuto);
}

}  // namespace
}  // namespace qrm
