// SHA-256 and CRC-32C against peers in the same binary: OpenSSL for SHA-256 and ISA-L for
// CRC-32C. After the run, prints one line per comparison:
//   RATIO <name> <peer time / our time>   (above 1: ours is faster)
//   RATE sha256_many_65_<path> <million messages per second>   (path forced: avx512, shani, avx2)
//   RATE crc32c_<size>_<path> <GB per second>   (path forced: vpclmul, pclmul, sse42)
// from the medians of the repetitions (CPU time, so that other load on the machine counts
// less). The peers' results are checked against ours before anything is timed.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "hashing/crc32c.h"
#include "hashing/sha256.h"

namespace {

constexpr std::size_t kLargeBytes = std::size_t{64} << 20;
constexpr std::size_t kManyCount = 1000000;
constexpr int kRepetitions = 9;

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  for (std::size_t i = size / 8 * 8; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  return bytes;
}

const Bytes& large_buffer() {
  static const Bytes buffer = random_bytes(kLargeBytes, 1);
  return buffer;
}

// kManyCount distinct messages of one length, laid end to end.
struct Batch {
  Bytes storage;
  std::vector<std::span<const std::uint8_t>> messages;
};

const Batch& batch(std::size_t length) {
  static std::map<std::size_t, Batch> batches;
  Batch& b = batches[length];
  if (b.messages.empty()) {
    b.storage = random_bytes(length * kManyCount, length);
    for (std::size_t i = 0; i < kManyCount; ++i) {
      b.messages.emplace_back(b.storage.data() + i * length, length);
    }
  }
  return b;
}

qrm::Digest openssl_sha256(std::span<const std::uint8_t> bytes) {
  qrm::Digest digest;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

// ISA-L neither complements on entry nor on exit.
std::uint32_t isal_crc32c(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  return ~crc32_iscsi(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                      ~seed);
}

void sha256_large_ours(benchmark::State& state) {
  const Bytes& buffer = large_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qrm::sha256(buffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void sha256_large_openssl(benchmark::State& state) {
  const Bytes& buffer = large_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(openssl_sha256(buffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void many_ours(benchmark::State& state, std::size_t length, qrm::Sha256Path path) {
  const Batch& b = batch(length);
  qrm::force_sha256_path(path);
  for (auto _ : state) {
    auto digests = qrm::sha256_many(b.messages);
    benchmark::DoNotOptimize(digests.data());
    benchmark::ClobberMemory();
  }
  qrm::force_sha256_path(qrm::Sha256Path::kAuto);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.messages.size()));
}

void many_openssl(benchmark::State& state, std::size_t length) {
  const Batch& b = batch(length);
  for (auto _ : state) {
    std::vector<qrm::Digest> digests(b.messages.size());
    for (std::size_t i = 0; i < b.messages.size(); ++i) digests[i] = openssl_sha256(b.messages[i]);
    benchmark::DoNotOptimize(digests.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.messages.size()));
}

// Each checksum seeds the next, as when a long input is checked in pieces: the time is the
// latency of one call, not an overlap of many.
template <std::uint32_t (*Crc)(std::span<const std::uint8_t>, std::uint32_t)>
void crc_bench(benchmark::State& state, std::size_t size) {
  const std::span<const std::uint8_t> bytes(large_buffer().data(), size);
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = Crc(bytes, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

std::uint32_t our_crc32c(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  return qrm::crc32c(bytes, seed);
}

void crc_path_bench(benchmark::State& state, std::size_t size, qrm::Crc32cPath path) {
  qrm::force_crc32c_path(path);
  crc_bench<our_crc32c>(state, size);
  qrm::force_crc32c_path(qrm::Crc32cPath::kAuto);
}

// Whether the processor has the path (forcing one it lacks gives another).
bool has_path(qrm::Sha256Path path) {
  qrm::force_sha256_path(path);
  const bool has = qrm::active_sha256_path() == path;
  qrm::force_sha256_path(qrm::Sha256Path::kAuto);
  return has;
}

bool has_path(qrm::Crc32cPath path) {
  qrm::force_crc32c_path(path);
  const bool has = qrm::active_crc32c_path() == path;
  qrm::force_crc32c_path(qrm::Crc32cPath::kAuto);
  return has;
}

// The peers must compute what we compute, or the comparison means nothing.
bool peers_agree() {
  bool ok = true;
  const Bytes& buffer = large_buffer();
  if (qrm::sha256(buffer) != openssl_sha256(buffer)) {
    std::fprintf(stderr, "sha256 of the large buffer differs from OpenSSL\n");
    ok = false;
  }
  for (qrm::Sha256Path path : {qrm::Sha256Path::kAuto, qrm::Sha256Path::kAvx512,
                               qrm::Sha256Path::kShaNi, qrm::Sha256Path::kAvx2}) {
    qrm::force_sha256_path(path);
    for (std::size_t length : {65u, 150u}) {
      const Batch& b = batch(length);
      const auto digests = qrm::sha256_many(b.messages);
      for (std::size_t i = 0; i < b.messages.size(); i += 9973) {
        if (digests[i] != openssl_sha256(b.messages[i])) {
          std::fprintf(stderr, "sha256_many(%zu) on %s differs from OpenSSL at %zu\n", length,
                       std::string(qrm::sha256_path_name(qrm::active_sha256_path())).c_str(), i);
          ok = false;
          break;
        }
      }
    }
  }
  qrm::force_sha256_path(qrm::Sha256Path::kAuto);
  for (std::size_t size : {kLargeBytes, std::size_t{4096}, std::size_t{256}, std::size_t{37}}) {
    const std::span<const std::uint8_t> bytes(buffer.data(), size);
    for (qrm::Crc32cPath path : {qrm::Crc32cPath::kAuto, qrm::Crc32cPath::kVpclmul,
                                 qrm::Crc32cPath::kPclmul, qrm::Crc32cPath::kSse42}) {
      qrm::force_crc32c_path(path);
      for (std::uint32_t seed : {0u, 0xdeadbeefu}) {
        if (qrm::crc32c(bytes, seed) != isal_crc32c(bytes, seed)) {
          std::fprintf(stderr, "crc32c of %zu bytes on %s, seed %08x, differs from ISA-L\n", size,
                       std::string(qrm::crc32c_path_name(qrm::active_crc32c_path())).c_str(), seed);
          ok = false;
        }
      }
    }
  }
  qrm::force_crc32c_path(qrm::Crc32cPath::kAuto);
  return ok;
}

template <class Fn, class... Args>
void add(const std::string& name, benchmark::TimeUnit unit, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), fn, args...)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(unit)
      ->MinTime(0.2);
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of ours and the peer's are shuffled together, so that a change in the load of
  // a shared machine falls on both rather than on whichever ran then. Flags given later on
  // the command line override this.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (!peers_agree()) return 1;

  using benchmark::kMillisecond;
  using benchmark::kNanosecond;
  using qrm::Crc32cPath;
  using qrm::Sha256Path;
  add("sha256_64mib/ours", kMillisecond, sha256_large_ours);
  add("sha256_64mib/peer", kMillisecond, sha256_large_openssl);
  for (std::size_t length : {65u, 150u}) {
    const std::string prefix = "sha256_many_" + std::to_string(length);
    add(prefix + "/ours", kMillisecond, many_ours, length, Sha256Path::kAuto);
    add(prefix + "/peer", kMillisecond, many_openssl, length);
  }
  for (Sha256Path path : {Sha256Path::kAvx512, Sha256Path::kShaNi, Sha256Path::kAvx2}) {
    if (!has_path(path)) continue;
    add("sha256_many_65_" + std::string(qrm::sha256_path_name(path)) + "/ours", kMillisecond,
        many_ours, std::size_t{65}, path);
  }
  const struct {
    const char* name;
    std::size_t size;
  } crc_sizes[] = {{"crc32c_64mib", kLargeBytes}, {"crc32c_4kib", 4096}, {"crc32c_256", 256}};
  for (const auto& c : crc_sizes) {
    const auto unit = c.size > 1000000 ? kMillisecond : kNanosecond;
    add(std::string(c.name) + "/ours", unit, crc_bench<our_crc32c>, c.size);
    add(std::string(c.name) + "/peer", unit, crc_bench<isal_crc32c>, c.size);
  }
  for (const auto& c : {crc_sizes[0], crc_sizes[1]}) {
    for (Crc32cPath path : {Crc32cPath::kVpclmul, Crc32cPath::kPclmul, Crc32cPath::kSse42}) {
      if (!has_path(path)) continue;
      const auto unit = c.size > 1000000 ? kMillisecond : kNanosecond;
      add(std::string(c.name) + "_" + std::string(qrm::crc32c_path_name(path)) + "/ours", unit,
          crc_path_bench, c.size, path);
    }
  }

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const char* name : {"sha256_64mib", "sha256_many_65", "sha256_many_150", "crc32c_64mib",
                           "crc32c_4kib", "crc32c_256"}) {
    const double* ours = reporter.median_seconds(std::string(name) + "/ours");
    const double* peer = reporter.median_seconds(std::string(name) + "/peer");
    if (ours && peer) std::printf("RATIO %s %.3f\n", name, *peer / *ours);
  }
  for (const char* path : {"avx512", "shani", "avx2"}) {
    const std::string name = std::string("sha256_many_65_") + path;
    if (const double* t = reporter.median_seconds(name + "/ours")) {
      std::printf("RATE %s %.2f\n", name.c_str(), kManyCount / *t / 1e6);
    }
  }
  for (const auto& c : {crc_sizes[0], crc_sizes[1]}) {
    for (const char* path : {"vpclmul", "pclmul", "sse42"}) {
      const std::string name = std::string(c.name) + "_" + path;
      if (const double* t = reporter.median_seconds(name + "/ours")) {
        std::printf("RATE %s %.2f\n", name.c_str(), c.size / *t / 1e9);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
