// CRC-32C by folding with 128-bit carry-less multiplies, for long inputs on processors that
// have PCLMULQDQ but not its 512-bit form.
//
// The same folding as the VPCLMULQDQ kernel on a quarter of the width: four 128-bit
// accumulators fold 64 bytes per round, each step a pair of carry-less multiplies whose
// products are added to the chunk 64 bytes on. The crc32 instruction's three streams are
// bound by that one instruction's throughput; the multiplies run on another unit, and eight
// independent ones per round hide their latency. At the end the four accumulators fold into
// one, which two crc32 instructions reduce to the register. Shorter inputs and the last few
// bytes go to the crc32 kernel. Compiled with -msse4.2 -mpclmul.
#include <immintrin.h>

#include "hashing/crc32c_kernels.h"

#define QRM_CRC_INLINE __attribute__((always_inline)) inline

namespace qrm::crc32c_detail {
namespace {

// Below this the crc32 kernel is as fast; above it the fold wins.
constexpr std::size_t kFoldMinBytes = 512;
// How far ahead of the loads the main loop prefetches.
constexpr std::size_t kPrefetchAhead = 2048;

constexpr FoldConstants kFold64 = fold_by(64);
constexpr FoldConstants kFold48 = fold_by(48);
constexpr FoldConstants kFold32 = fold_by(32);
constexpr FoldConstants kFold16 = fold_by(16);

QRM_CRC_INLINE __m128i vector_of(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

QRM_CRC_INLINE __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// acc folded forward by the distance k was made for, added to next.
QRM_CRC_INLINE __m128i fold(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

}  // namespace

std::uint32_t update_pclmul(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size) {
  if (size < kFoldMinBytes) return update_sse42(reg, bytes, size);

  // The register enters as a change to the first four message bytes.
  __m128i x0 = _mm_xor_si128(load128(bytes), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load128(bytes + 16);
  __m128i x2 = load128(bytes + 32);
  __m128i x3 = load128(bytes + 48);
  bytes += 64;
  size -= 64;

  const __m128i k64 = vector_of(kFold64);
  auto fold_64 = [&] {
    x0 = fold(x0, k64, load128(bytes));
    x1 = fold(x1, k64, load128(bytes + 16));
    x2 = fold(x2, k64, load128(bytes + 32));
    x3 = fold(x3, k64, load128(bytes + 48));
    bytes += 64;
    size -= 64;
  };
  // Long inputs stream from beyond the caches faster than the hardware prefetcher alone
  // brings them.
  while (size >= 64 + kPrefetchAhead) {
    _mm_prefetch(reinterpret_cast<const char*>(bytes) + kPrefetchAhead, _MM_HINT_T0);
    fold_64();
  }
  while (size >= 64) fold_64();

  // Four accumulators into one: each moves to the position of the last.
  __m128i x = fold(x0, vector_of(kFold48), x3);
  x = fold(x1, vector_of(kFold32), x);
  const __m128i k16 = vector_of(kFold16);
  x = fold(x2, k16, x);
  for (; size >= 16; size -= 16, bytes += 16) x = fold(x, k16, load128(bytes));

  std::uint64_t crc = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(x)));
  crc = _mm_crc32_u64(crc, static_cast<std::uint64_t>(_mm_extract_epi64(x, 1)));
  return update_sse42(static_cast<std::uint32_t>(crc), bytes, size);
}

}  // namespace qrm::crc32c_detail
