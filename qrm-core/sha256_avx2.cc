// SHA-256 of eight messages at once in the eight 32-bit lanes of AVX2 vectors.
//
// Vector j holds chaining word j (or schedule word j) of all eight messages, so one vector
// instruction does the same step of eight independent computations. Blocks are loaded a row
// per message and transposed into that layout. Compiled with -mavx2 only: this is the path
// for processors without the SHA extensions, which may lack AVX-512 as well.
#include <immintrin.h>

#include "qrm-core/sha256_kernels.h"

#define QRM_SHA_INLINE __attribute__((always_inline)) inline

namespace qrm::sha256_detail {
namespace {

alignas(64) constexpr std::uint8_t kZeroBlock[64] = {};

// Each round constant in all eight lanes: one load per round instead of a broadcast.
struct LaneConstants {
  alignas(32) std::uint32_t k[64][8];
};

consteval LaneConstants make_lane_constants() {
  LaneConstants c{};
  for (int r = 0; r < 64; ++r) {
    for (int l = 0; l < 8; ++l) c.k[r][l] = kRoundConstants[r];
  }
  return c;
}

constexpr LaneConstants kLaneConstants = make_lane_constants();

QRM_SHA_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
QRM_SHA_INLINE __m256i xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}

// ror(x, a) ^ ror(x, b) ^ ror(x, c); the two halves of a rotation never overlap, so each
// rotation's OR may be an XOR and all six shifts fold into one XOR tree.
template <int A, int B, int C>
QRM_SHA_INLINE __m256i xor_of_rotations(__m256i x) {
  const __m256i right =
      xor3(_mm256_srli_epi32(x, A), _mm256_srli_epi32(x, B), _mm256_srli_epi32(x, C));
  const __m256i left = xor3(_mm256_slli_epi32(x, 32 - A), _mm256_slli_epi32(x, 32 - B),
                            _mm256_slli_epi32(x, 32 - C));
  return _mm256_xor_si256(right, left);
}

QRM_SHA_INLINE __m256i big_sigma0(__m256i x) { return xor_of_rotations<2, 13, 22>(x); }
QRM_SHA_INLINE __m256i big_sigma1(__m256i x) { return xor_of_rotations<6, 11, 25>(x); }

QRM_SHA_INLINE __m256i small_sigma0(__m256i x) {
  return xor3(xor3(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25), _mm256_srli_epi32(x, 18)),
              _mm256_slli_epi32(x, 14), _mm256_srli_epi32(x, 3));
}
QRM_SHA_INLINE __m256i small_sigma1(__m256i x) {
  return xor3(xor3(_mm256_srli_epi32(x, 17), _mm256_slli_epi32(x, 15), _mm256_srli_epi32(x, 19)),
              _mm256_slli_epi32(x, 13), _mm256_srli_epi32(x, 10));
}

// Transposes eight rows of eight 32-bit words in place: afterwards r[j] holds word j of every
// row, row i in lane i.
QRM_SHA_INLINE void transpose8(__m256i (&r)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

QRM_SHA_INLINE __m256i byte_swap_words_mask() {
  return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                          4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// Loads words [8 * half, 8 * half + 8) of each lane's block as big-endian numbers.
QRM_SHA_INLINE void load_words(const std::uint8_t* const (&block)[8], int half, __m256i (&w)[8]) {
  const __m256i swap = byte_swap_words_mask();
  for (int l = 0; l < 8; ++l) {
    w[l] = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l] + 32 * half)), swap);
  }
  transpose8(w);
}

QRM_SHA_INLINE void round(__m256i a, __m256i b, __m256i c, __m256i& d, __m256i e, __m256i f,
                          __m256i g, __m256i& h, __m256i wk) {
  const __m256i choose = _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
  const __m256i majority =
      _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(b, c)), b);
  const __m256i t1 = add(add(h, big_sigma1(e)), add(choose, wk));
  const __m256i t2 = add(big_sigma0(a), majority);
  d = add(d, t1);
  h = add(t1, t2);
}

// Eight rounds starting at round r; the variables rotate by one role per round. w is the ring
// of the last sixteen schedule words, each extended just before its round (which schedules
// better than extending eight at a time); k points to kLaneConstants.
QRM_SHA_INLINE void eight_rounds(__m256i (&s)[8], __m256i* w, const __m256i* k, int r) {
  auto wk = [&](int i) {
    const int t = r + i;
    if (t >= 16) {
      w[t & 15] = add(add(small_sigma1(w[(t - 2) & 15]), w[(t - 7) & 15]),
                      add(small_sigma0(w[(t - 15) & 15]), w[t & 15]));
    }
    return add(w[t & 15], _mm256_load_si256(k + t));
  };
  round(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], wk(0));
  round(s[7], s[0], s[1], s[2], s[3], s[4], s[5], s[6], wk(1));
  round(s[6], s[7], s[0], s[1], s[2], s[3], s[4], s[5], wk(2));
  round(s[5], s[6], s[7], s[0], s[1], s[2], s[3], s[4], wk(3));
  round(s[4], s[5], s[6], s[7], s[0], s[1], s[2], s[3], wk(4));
  round(s[3], s[4], s[5], s[6], s[7], s[0], s[1], s[2], wk(5));
  round(s[2], s[3], s[4], s[5], s[6], s[7], s[0], s[1], wk(6));
  round(s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[0], wk(7));
}

void compress_block(__m256i (&s)[8], const std::uint8_t* const (&block)[8]) {
  __m256i w[16];
  __m256i low[8], high[8];
  load_words(block, 0, low);
  load_words(block, 1, high);
  for (int j = 0; j < 8; ++j) {
    w[j] = low[j];
    w[8 + j] = high[j];
  }
  // Hidden from the optimiser, which would otherwise rebuild each known constant from an
  // immediate with two extra instructions instead of adding it straight from memory.
  const __m256i* k = reinterpret_cast<const __m256i*>(kLaneConstants.k);
  __asm__("" : "+r"(k));
  __m256i v[8];
  for (int j = 0; j < 8; ++j) v[j] = s[j];
#pragma GCC unroll 8
  for (int r = 0; r < 64; r += 8) eight_rounds(v, w, k, r);
  for (int j = 0; j < 8; ++j) s[j] = add(s[j], v[j]);
}

QRM_SHA_INLINE const std::uint8_t* block_at(const LaneMessage& m, std::size_t i) {
  if (i >= m.blocks) return kZeroBlock;
  return i < m.full_blocks ? m.data + 64 * i : m.tail + 64 * (i - m.full_blocks);
}

}  // namespace

void hash_lanes_avx2(const LaneMessage* messages) {
  __m256i state[8];
  for (int j = 0; j < 8; ++j) state[j] = _mm256_set1_epi32(static_cast<int>(kInitialState[j]));
  std::size_t fewest = messages[0].blocks;
  std::size_t most = messages[0].blocks;
  for (int l = 1; l < 8; ++l) {
    if (messages[l].blocks < fewest) fewest = messages[l].blocks;
    if (messages[l].blocks > most) most = messages[l].blocks;
  }
  for (std::size_t i = 0; i < most; ++i) {
    const std::uint8_t* block[8];
    for (int l = 0; l < 8; ++l) block[l] = block_at(messages[l], i);
    if (i < fewest) {
      compress_block(state, block);
      continue;
    }
    // Lanes whose message has ended keep their chaining words.
    const __m256i active =
        _mm256_setr_epi32(i < messages[0].blocks ? -1 : 0, i < messages[1].blocks ? -1 : 0,
                          i < messages[2].blocks ? -1 : 0, i < messages[3].blocks ? -1 : 0,
                          i < messages[4].blocks ? -1 : 0, i < messages[5].blocks ? -1 : 0,
                          i < messages[6].blocks ? -1 : 0, i < messages[7].blocks ? -1 : 0);
    __m256i next[8];
    for (int j = 0; j < 8; ++j) next[j] = state[j];
    compress_block(next, block);
    for (int j = 0; j < 8; ++j) state[j] = _mm256_blendv_epi8(state[j], next[j], active);
  }
  transpose8(state);
  const __m256i swap = byte_swap_words_mask();
  for (int l = 0; l < 8; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(messages[l].digest),
                        _mm256_shuffle_epi8(state[l], swap));
  }
}

}  // namespace qrm::sha256_detail
