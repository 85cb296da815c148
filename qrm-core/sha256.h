// SHA-256 (FIPS 180-4): the streaming form, one-shot digests and many messages at once.
//
// Every form returns exactly the digests of the standard; the many-message form and the
// processor-specific paths are accelerations only. The implementation is chosen once per
// process from what the processor offers; tests may force a path (force_sha256_path).
// All functions are thread-safe and allocate nothing except sha256_many's output and
// working buffers (once per call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Which implementation runs. kAuto picks the fastest the processor offers; forcing a path the
// processor lacks falls back to kPortable. For tests and benchmarks.
enum class Sha256Path { kAuto, kPortable, kAvx2, kShaNi };
void force_sha256_path(Sha256Path path);
Sha256Path active_sha256_path();

}  // namespace qrm
