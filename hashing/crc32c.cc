// CRC-32C: the portable slicing-by-8 form and the choice of implementation.
#include "hashing/crc32c.h"

#include <cpuid.h>

#include <array>
#include <atomic>

#include "hashing/cpu_features.h"
#include "hashing/crc32c_kernels.h"
#include "platform/system.h"

namespace qrm {
namespace crc32c_detail {
namespace {

// kTables[0] advances the register by one byte; kTables[k][b] is the register contribution
// of byte b followed by k zero bytes, so eight bytes are folded with eight lookups at once.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t reg = b;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ kPolynomial : reg >> 1;
    tables[0][b] = reg;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xff];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

CpuFeatures probe_cpu() {
  CpuFeatures features{};
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(1, 0, eax, ebx, ecx, edx);
  features.sse42 = (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  // XMM, YMM, opmask and both halves of the ZMM state.
  const bool zmm_state = osxsave && (cpu::read_xcr0() & 0xe6) == 0xe6;
  features.vpclmul = features.sse42 && zmm_state && (ebx & bit_AVX512F) != 0 &&
                     (ebx & bit_AVX512VL) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
  return features;
}

}  // namespace

std::uint32_t update_portable(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size) {
  for (; size >= 8; size -= 8, bytes += 8) {
    const std::uint32_t lo = load_le32(bytes) ^ reg;
    const std::uint32_t hi = load_le32(bytes + 4);
    reg = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
          kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
  }
  for (; size > 0; --size, ++bytes) reg = (reg >> 8) ^ kTables[0][(reg ^ *bytes) & 0xff];
  return reg;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe_cpu();
  return features;
}

}  // namespace crc32c_detail

namespace {

constexpr int kUnresolved = -1;
std::atomic<int> g_active_path{kUnresolved};
// The kernel of the active path, cached so that a short checksum pays one load and one call.
std::atomic<crc32c_detail::UpdateFn> g_update{nullptr};

bool supported(Crc32cPath path) {
  const auto& cpu = crc32c_detail::cpu_features();
  switch (path) {
    case Crc32cPath::kVpclmul:
      return cpu.vpclmul;
    case Crc32cPath::kPclmul:
    case Crc32cPath::kSse42:
      return cpu.sse42;
    case Crc32cPath::kPortable:
      return true;
    case Crc32cPath::kAuto:
      break;
  }
  return false;
}

Crc32cPath resolve_path(Crc32cPath wanted) {
  if (wanted != Crc32cPath::kAuto && supported(wanted)) return wanted;
  for (Crc32cPath path : {Crc32cPath::kVpclmul, Crc32cPath::kPclmul, Crc32cPath::kSse42}) {
    if (supported(path)) return path;
  }
  return Crc32cPath::kPortable;
}

constexpr Crc32cPath kNamedPaths[] = {Crc32cPath::kAuto, Crc32cPath::kPortable, Crc32cPath::kSse42,
                                      Crc32cPath::kPclmul, Crc32cPath::kVpclmul};

crc32c_detail::UpdateFn update_for(Crc32cPath path) {
  switch (path) {
    case Crc32cPath::kVpclmul:
      return crc32c_detail::update_vpclmul;
    case Crc32cPath::kPclmul:
      return crc32c_detail::update_pclmul;
    case Crc32cPath::kSse42:
      return crc32c_detail::update_sse42;
    case Crc32cPath::kPortable:
    case Crc32cPath::kAuto:
      break;
  }
  return crc32c_detail::update_portable;
}

crc32c_detail::UpdateFn active_update() {
  crc32c_detail::UpdateFn update = g_update.load(std::memory_order_relaxed);
  if (update == nullptr) {
    // As with the path, a kernel stored meanwhile by force_crc32c_path wins.
    crc32c_detail::UpdateFn resolved = update_for(active_crc32c_path());
    update = g_update.compare_exchange_strong(update, resolved, std::memory_order_relaxed)
                 ? resolved
                 : update;
  }
  return update;
}

}  // namespace

void force_crc32c_path(Crc32cPath path) {
  const Crc32cPath resolved = resolve_path(path);
  g_active_path.store(static_cast<int>(resolved), std::memory_order_relaxed);
  g_update.store(update_for(resolved), std::memory_order_relaxed);
}

Crc32cPath active_crc32c_path() {
  int path = g_active_path.load(std::memory_order_relaxed);
  if (path == kUnresolved) {
    // A path forced meanwhile by another thread wins over the environment's.
    const int chosen = static_cast<int>(choose_crc32c_path(platform::get_env("QRM_CRC_PATH")));
    path = g_active_path.compare_exchange_strong(path, chosen, std::memory_order_relaxed) ? chosen
                                                                                          : path;
  }
  return static_cast<Crc32cPath>(path);
}

Crc32cPath choose_crc32c_path(std::optional<std::string_view> requested) {
  Crc32cPath wanted = Crc32cPath::kAuto;
  if (requested) {
    for (Crc32cPath path : kNamedPaths) {
      if (*requested == crc32c_path_name(path)) wanted = path;
    }
  }
  return resolve_path(wanted);
}

std::string_view crc32c_path_name(Crc32cPath path) {
  switch (path) {
    case Crc32cPath::kPortable:
      return "portable";
    case Crc32cPath::kSse42:
      return "sse42";
    case Crc32cPath::kPclmul:
      return "pclmul";
    case Crc32cPath::kVpclmul:
      return "vpclmul";
    case Crc32cPath::kAuto:
      break;
  }
  return "auto";
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  return ~active_update()(~seed, bytes.data(), bytes.size());
}

std::uint32_t crc32c_change(std::span<const std::uint8_t> delta, std::uint64_t bytes_after) {
  // The register the delta leaves when started from zero (no initial or final complement,
  // which equal lengths cancel), carried past the bytes after it: each zero byte multiplies
  // it by x^8.
  const std::uint32_t raw = ~crc32c(delta, ~std::uint32_t{0});
  return crc32c_detail::multiply_mod_p(raw, crc32c_detail::x_pow_mod_p(8 * bytes_after));
}

std::uint32_t crc32c(std::string_view bytes, std::uint32_t seed) {
  return crc32c(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()),
                seed);
}

}  // namespace qrm
