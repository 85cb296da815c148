// CRC-32C by folding with 512-bit carry-less multiplies, for inputs of a few hundred bytes
// and up.
//
// The CRC depends only on the message polynomial modulo the generator, so a 128-bit chunk A
// followed by D bytes may be replaced by A * x^(8D) reduced to 96 bits and added to the
// chunk D bytes on. Four 512-bit accumulators (sixteen 128-bit chunks) fold 256 bytes per
// round; at the end they fold into one 128-bit value, which two crc32 instructions reduce to
// the register. Shorter inputs and the last few bytes go to the crc32 kernel. Compiled with
// -mavx512f -mavx512vl -mvpclmulqdq -mpclmul -msse4.2.
#include <immintrin.h>

#include "hashing/crc32c_kernels.h"

// GCC 12's AVX-512 headers build their "undefined" operands from self-initialised variables,
// which -Wmaybe-uninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QRM_CRC_INLINE __attribute__((always_inline)) inline

namespace qrm::crc32c_detail {
namespace {

// Below this the crc32 kernel is as fast; above it the fold wins.
constexpr std::size_t kFoldMinBytes = 256;
// How far ahead of the loads the main loop prefetches.
constexpr std::size_t kPrefetchAhead = 2048;

constexpr FoldConstants kFold256 = fold_by(256);
constexpr FoldConstants kFold192 = fold_by(192);
constexpr FoldConstants kFold128 = fold_by(128);
constexpr FoldConstants kFold64 = fold_by(64);
constexpr FoldConstants kFold48 = fold_by(48);
constexpr FoldConstants kFold32 = fold_by(32);
constexpr FoldConstants kFold16 = fold_by(16);

QRM_CRC_INLINE __m512i broadcast(FoldConstants k) {
  return _mm512_broadcast_i32x4(
      _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low)));
}

QRM_CRC_INLINE __m512i load512(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

// acc folded forward and added to next (ternary-logic 0x96 is a three-way XOR).
QRM_CRC_INLINE __m512i fold(__m512i acc, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                   _mm512_clmulepi64_epi128(acc, k, 0x11), next, 0x96);
}

QRM_CRC_INLINE __m128i fold128(__m128i acc, __m128i k, __m128i next) {
  return _mm_ternarylogic_epi64(_mm_clmulepi64_si128(acc, k, 0x00),
                                _mm_clmulepi64_si128(acc, k, 0x11), next, 0x96);
}

}  // namespace

std::uint32_t update_vpclmul(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size) {
  if (size < kFoldMinBytes) return update_sse42(reg, bytes, size);

  // The register enters as a change to the first four message bytes.
  const __m512i start = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg)));
  __m512i x0 = _mm512_xor_si512(load512(bytes), start);
  __m512i x1 = load512(bytes + 64);
  __m512i x2 = load512(bytes + 128);
  __m512i x3 = load512(bytes + 192);
  bytes += 256;
  size -= 256;

  const __m512i k256 = broadcast(kFold256);
  auto fold_256 = [&] {
    x0 = fold(x0, k256, load512(bytes));
    x1 = fold(x1, k256, load512(bytes + 64));
    x2 = fold(x2, k256, load512(bytes + 128));
    x3 = fold(x3, k256, load512(bytes + 192));
    bytes += 256;
    size -= 256;
  };
  // Long inputs stream from beyond the caches faster than the hardware prefetcher alone
  // brings them, notably when the loads straddle cache lines.
  while (size >= 256 + kPrefetchAhead) {
    for (int line = 0; line < 256; line += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(bytes) + kPrefetchAhead + line, _MM_HINT_T0);
    }
    fold_256();
  }
  while (size >= 256) fold_256();

  // Four accumulators into one: each moves to the position of the last.
  __m512i x = fold(x0, broadcast(kFold192), x3);
  x = fold(x1, broadcast(kFold128), x);
  x = fold(x2, broadcast(kFold64), x);
  const __m512i k64 = broadcast(kFold64);
  for (; size >= 64; size -= 64, bytes += 64) x = fold(x, k64, load512(bytes));

  // Four 128-bit chunks into one, each moved to the position of the last.
  const __m512i k_lanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(kFold16.high), static_cast<long long>(kFold16.low),
      static_cast<long long>(kFold32.high), static_cast<long long>(kFold32.low),
      static_cast<long long>(kFold48.high), static_cast<long long>(kFold48.low));
  const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k_lanes, 0x00),
                                         _mm512_clmulepi64_epi128(x, k_lanes, 0x11));
  const __m256i halves =
      _mm256_xor_si256(_mm512_castsi512_si256(moved), _mm512_extracti64x4_epi64(moved, 1));
  __m128i y =
      _mm_ternarylogic_epi64(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1),
                             _mm512_extracti32x4_epi32(x, 3), 0x96);

  const __m128i k16 =
      _mm_set_epi64x(static_cast<long long>(kFold16.high), static_cast<long long>(kFold16.low));
  for (; size >= 16; size -= 16, bytes += 16) {
    y = fold128(y, k16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  }

  std::uint64_t crc = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(y)));
  crc = _mm_crc32_u64(crc, static_cast<std::uint64_t>(_mm_extract_epi64(y, 1)));
  return update_sse42(static_cast<std::uint32_t>(crc), bytes, size);
}

}  // namespace qrm::crc32c_detail
