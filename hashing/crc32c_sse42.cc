// CRC-32C on the SSE4.2 crc32 instruction, three streams at a time.
//
// crc32 has a latency of three cycles and a throughput of one, so one chain of it runs at a
// third of the unit's speed. The input is cut into three equal runs hashed side by side; the
// first two registers are then moved past the bytes that follow them (multiplied by x^(8k)
// modulo the polynomial, with a carry-less multiply and one more crc32 to reduce) and added
// to the third. Compiled with -msse4.2 -mpclmul.
#include <immintrin.h>

#include "hashing/crc32c_kernels.h"

#define QRM_CRC_INLINE __attribute__((always_inline)) inline

namespace qrm::crc32c_detail {
namespace {

// Each of the three runs is at most this many 8-byte words; longer inputs take several rounds.
constexpr std::size_t kMaxRunWords = 128;
// Below this the combining costs more than the parallel chains save.
constexpr std::size_t kThreeWayMinBytes = 3 * 8 * 4;

// shift[k] moves a register past k zero words: crc32_u64(0, clmul(reg, shift[k])) is the
// register after 8k zero bytes. The product's extra x^33 comes from the crc32 step (x^32) and
// the carry-less multiply of reflected operands (x^1).
struct ShiftTable {
  std::uint32_t shift[2 * kMaxRunWords + 1];
};

consteval ShiftTable make_shift_table() {
  ShiftTable table{};
  for (std::size_t k = 1; k <= 2 * kMaxRunWords; ++k) table.shift[k] = x_pow_mod_p(64 * k - 33);
  return table;
}

constexpr ShiftTable kShiftTable = make_shift_table();

QRM_CRC_INLINE std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

QRM_CRC_INLINE __m128i multiply(std::uint64_t reg, std::uint32_t constant) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(reg)),
                              _mm_cvtsi32_si128(static_cast<int>(constant)), 0x00);
}

}  // namespace

std::uint32_t update_sse42(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t crc = reg;
  while (size >= kThreeWayMinBytes) {
    std::size_t words = size / 24;
    if (words > kMaxRunWords) words = kMaxRunWords;
    const std::size_t run = 8 * words;
    std::uint64_t crc0 = crc, crc1 = 0, crc2 = 0;
    for (const std::uint8_t* end = bytes + run; bytes < end; bytes += 8) {
      crc0 = _mm_crc32_u64(crc0, load64(bytes));
      crc1 = _mm_crc32_u64(crc1, load64(bytes + run));
      crc2 = _mm_crc32_u64(crc2, load64(bytes + 2 * run));
    }
    bytes += 2 * run;
    size -= 3 * run;
    const __m128i moved = _mm_xor_si128(multiply(crc0, kShiftTable.shift[2 * words]),
                                        multiply(crc1, kShiftTable.shift[words]));
    crc = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(moved))) ^ crc2;
  }
  for (; size >= 8; size -= 8, bytes += 8) crc = _mm_crc32_u64(crc, load64(bytes));
  for (; size > 0; --size, ++bytes) crc = _mm_crc32_u8(static_cast<std::uint32_t>(crc), *bytes);
  return static_cast<std::uint32_t>(crc);
}

}  // namespace qrm::crc32c_detail
