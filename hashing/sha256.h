// SHA-256 (FIPS 180-4): the streaming form, one-shot digests and many messages at once.
//
// Every form returns exactly the digests of the standard; the many-message form and the
// processor-specific paths are accelerations only. The implementation is chosen once per
// process from what the processor offers and QRM_HASH_PATH (see Sha256Path below).
// All functions are thread-safe (a Sha256State belongs to one thread at a time) and allocate
// nothing except the strings of the hex forms and sha256_many's output and working buffers
// (once per call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qrm {

using Digest = std::array<std::uint8_t, 32>;

// Streaming state: eight chaining words, a partial block and the total length in bytes.
struct Sha256State {
  std::uint32_t h[8];
  std::uint8_t block[64];
  std::size_t fill;
  std::uint64_t total;
};

void sha256_init(Sha256State& state);
void sha256_update(Sha256State& state, std::span<const std::uint8_t> bytes);
void sha256_update(Sha256State& state, std::string_view bytes);
Digest sha256_final(Sha256State& state);

Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);
// 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string digest_hex(const Digest& digest);

// The digests of the messages, in the same order.
std::vector<Digest> sha256_many(std::span<const std::span<const std::uint8_t>> messages);
std::vector<Digest> sha256_many(std::span<const std::string_view> messages);

// Which implementation sha256_many uses. kAuto takes the fastest the processor offers:
// AVX-512 (sixteen messages per vector), then the SHA extensions (a two-lane pipeline), then
// AVX2 (eight per vector, two vectors at once), then portable code. The streaming and one-shot
// forms use the SHA extensions when the processor has them and the path is kShaNi or kAvx512; under
// kAvx2 and kPortable they use the portable code, as on a processor without them.
//
// The path is chosen once per process, on first use, from the environment variable
// QRM_HASH_PATH: "portable", "shani", "avx2" or "avx512" asks for that path, "auto" or no
// variable for kAuto. A path the processor lacks, and any other value, fall back to the best
// the processor offers (what kAuto takes). force_sha256_path replaces the choice at any time,
// with the same fallback; for tests and benchmarks.
enum class Sha256Path { kAuto, kPortable, kAvx2, kShaNi, kAvx512 };
void force_sha256_path(Sha256Path path);
// The path in use, never kAuto.
Sha256Path active_sha256_path();
// The path a value of QRM_HASH_PATH selects on this processor (nullopt: the variable is unset).
Sha256Path choose_sha256_path(std::optional<std::string_view> requested);
// "auto", "portable", "avx2", "shani", "avx512": the names QRM_HASH_PATH takes.
std::string_view sha256_path_name(Sha256Path path);

}  // namespace qrm
