// SHA-256: the streaming form, one-shot digests, hex forms and the choice of implementation.
#include "hashing/sha256.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "hashing/cpu_features.h"
#include "hashing/sha256_kernels.h"
#include "platform/system.h"

namespace qrm {
namespace sha256_detail {
namespace {

// Returns all flags false unless the processor reports leaf 7. Leaf 1 supplies SSSE3, SSE4.1, AVX
// and OSXSAVE and leaf 7 supplies SHA, AVX2, AVX512F and AVX512BW. Wide-register flags also need
// XCR0 to show the operating system saves that register state: 0x6 is the XMM and YMM bits.
CpuFeatures probe_cpu() {
  CpuFeatures features{};
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(1, 0, eax, ebx, ecx, edx);
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.shani = ssse3 && sse41 && (ebx & bit_SHA) != 0;
  const bool ymm_state = osxsave && (cpu::read_xcr0() & 0x6) == 0x6;
  features.avx2 = avx && ymm_state && (ebx & bit_AVX2) != 0;
  // XMM, YMM, opmask and both halves of the ZMM state.
  const bool zmm_state = osxsave && (cpu::read_xcr0() & 0xe6) == 0xe6;
  features.avx512 = zmm_state && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0;
  return features;
}

}  // namespace

// The function-local static runs probe_cpu once, and C++ makes that first initialisation
// thread-safe.
const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe_cpu();
  return features;
}

}  // namespace sha256_detail

namespace {

using sha256_detail::CompressFn;

// g_active_path holds a Sha256Path as int, or -1 until the first resolution. resolve_path never
// yields kAuto, so once set it never holds kAuto.
constexpr int kUnresolved = -1;
std::atomic<int> g_active_path{kUnresolved};

// kAuto is never supported itself, which sends resolve_path to its ranking.
bool supported(Sha256Path path) {
  const auto& cpu = sha256_detail::cpu_features();
  switch (path) {
    case Sha256Path::kAvx512:
      return cpu.avx512;
    case Sha256Path::kShaNi:
      return cpu.shani;
    case Sha256Path::kAvx2:
      return cpu.avx2;
    case Sha256Path::kPortable:
      return true;
    case Sha256Path::kAuto:
      break;
  }
  return false;
}

// An explicit path is kept only if supported. Otherwise the fastest is taken in the order AVX-512,
// SHA extensions, AVX2, portable. For example, kShaNi on a processor with AVX2 but neither SHA nor
// AVX-512 gives kAvx2.
Sha256Path resolve_path(Sha256Path wanted) {
  if (wanted != Sha256Path::kAuto && supported(wanted)) return wanted;
  for (Sha256Path path : {Sha256Path::kAvx512, Sha256Path::kShaNi, Sha256Path::kAvx2}) {
    if (supported(path)) return path;
  }
  return Sha256Path::kPortable;
}

// "auto" is listed so it matches explicitly. Any unlisted string leaves wanted at kAuto.
constexpr Sha256Path kNamedPaths[] = {Sha256Path::kAuto, Sha256Path::kPortable, Sha256Path::kAvx2,
                                      Sha256Path::kShaNi, Sha256Path::kAvx512};

// kAvx512 can be active on a processor without the SHA extensions, so the shani flag is checked
// again. Otherwise the portable compressor is used.
CompressFn active_compress() {
  const Sha256Path path = active_sha256_path();
  const bool shani = (path == Sha256Path::kShaNi || path == Sha256Path::kAvx512) &&
                     sha256_detail::cpu_features().shani;
  return shani ? sha256_detail::compress_shani : sha256_detail::compress_portable;
}

// Writes the most significant byte first, as SHA-256 words and lengths require.
void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// nullopt or an unknown name gives kAuto, and resolve_path then picks the best available path.
Sha256Path choose_sha256_path(std::optional<std::string_view> requested) {
  Sha256Path wanted = Sha256Path::kAuto;
  if (requested) {
    for (Sha256Path path : kNamedPaths) {
      if (*requested == sha256_path_name(path)) wanted = path;
    }
  }
  return resolve_path(wanted);
}

std::string_view sha256_path_name(Sha256Path path) {
  switch (path) {
    case Sha256Path::kPortable:
      return "portable";
    case Sha256Path::kAvx2:
      return "avx2";
    case Sha256Path::kShaNi:
      return "shani";
    case Sha256Path::kAvx512:
      return "avx512";
    case Sha256Path::kAuto:
      break;
  }
  return "auto";
}

void force_sha256_path(Sha256Path path) {
  g_active_path.store(static_cast<int>(resolve_path(path)), std::memory_order_relaxed);
}

// On failure compare_exchange_strong loads the stored value into path, so the ternary returns the
// other thread's choice.
Sha256Path active_sha256_path() {
  int path = g_active_path.load(std::memory_order_relaxed);
  if (path == kUnresolved) {
    // A path forced meanwhile by another thread wins over the environment's.
    const int chosen = static_cast<int>(choose_sha256_path(platform::get_env("QRM_HASH_PATH")));
    path = g_active_path.compare_exchange_strong(path, chosen, std::memory_order_relaxed) ? chosen
                                                                                          : path;
  }
  return static_cast<Sha256Path>(path);
}

void sha256_init(Sha256State& state) {
  std::memcpy(state.h, sha256_detail::kInitialState, sizeof state.h);
  state.fill = 0;
  state.total = 0;
}

// The compressor is looked up on each call, so a forced path applies from the next update. The
// partial block is filled first, then whole blocks are compressed straight from the input. For
// example, fill 10 and n 100 tops up 54 bytes, compresses one block and keeps 46, so fill stays
// below 64 on return.
void sha256_update(Sha256State& state, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n == 0) return;
  state.total += n;
  const CompressFn compress = active_compress();
  if (state.fill > 0) {
    const std::size_t take = std::min(64 - state.fill, n);
    std::memcpy(state.block + state.fill, p, take);
    state.fill += take;
    p += take;
    n -= take;
    if (state.fill < 64) return;
    compress(state.h, state.block, 1);
    state.fill = 0;
  }
  if (n >= 64) {
    compress(state.h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) std::memcpy(state.block, p, n);
  state.fill = n;
}

void sha256_update(Sha256State& state, std::string_view bytes) {
  sha256_update(state, as_bytes(bytes));
}

// The 0x80 byte plus the 8-byte length need 9 bytes after the data. Fill 55 fits in one block,
// while fill 56 needs a second. state.h is advanced, so the state needs sha256_init before reuse.
Digest sha256_final(Sha256State& state) {
  std::uint8_t pad[128] = {};
  std::memcpy(pad, state.block, state.fill);
  pad[state.fill] = 0x80;
  const std::size_t blocks = state.fill + 9 <= 64 ? 1 : 2;
  const std::uint64_t bits = state.total * 8;
  store_be32(pad + 64 * blocks - 8, static_cast<std::uint32_t>(bits >> 32));
  store_be32(pad + 64 * blocks - 4, static_cast<std::uint32_t>(bits));
  active_compress()(state.h, pad, blocks);
  Digest digest;
  for (int i = 0; i < 8; ++i) store_be32(digest.data() + 4 * i, state.h[i]);
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256State state;
  sha256_init(state);
  sha256_update(state, bytes);
  return sha256_final(state);
}

Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

// Emits the high nibble first, giving two lowercase digits per byte.
std::string digest_hex(const Digest& digest) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace qrm
