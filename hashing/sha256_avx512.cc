// SHA-256 of sixteen messages at once in the sixteen 32-bit lanes of AVX-512 vectors.
//
// Vector j holds chaining word j (or schedule word j) of all sixteen messages. AVX-512 does
// a rotation in one instruction and any three-input boolean function in one (vpternlogd), so
// a round costs about half the instructions of the AVX2 form on twice the lanes. On cores
// whose SHA unit starts a two-round instruction only every third cycle (96 cycles a block at
// best) this is faster than the SHA extensions by about a third on many short messages.
//
// Blocks are read straight from the messages: the last partial block with a byte-masked load
// (bytes outside the mask are neither read nor able to fault), the padding and the bit length
// merged into the vector, so no message byte is copied. Compiled with -mavx512f -mavx512bw.
#include <immintrin.h>

#include "hashing/sha256_kernels.h"

// GCC 12's AVX-512 headers build their "undefined" operands from self-initialised variables,
// which -Wuninitialized and -Wmaybe-uninitialized report at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QRM_SHA_INLINE __attribute__((always_inline)) inline

namespace qrm::sha256_detail {
namespace {

QRM_SHA_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
QRM_SHA_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

QRM_SHA_INLINE __m512i big_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22));
}
QRM_SHA_INLINE __m512i big_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25));
}
QRM_SHA_INLINE __m512i small_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
}
QRM_SHA_INLINE __m512i small_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10));
}

// One round; the caller rotates the roles of the eight variables.
QRM_SHA_INLINE void round(__m512i a, __m512i b, __m512i c, __m512i& d, __m512i e, __m512i f,
                          __m512i g, __m512i& h, __m512i wk) {
  const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);    // e ? f : g
  const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);  // at least two of a, b, c
  const __m512i t1 = add(add(h, big_sigma1(e)), add(choose, wk));
  d = add(d, t1);
  h = add(t1, add(big_sigma0(a), majority));
}

// Transposes sixteen rows of sixteen 32-bit words in place: afterwards r[j] holds word j of
// every row, row i in lane i.
QRM_SHA_INLINE void transpose16(__m512i (&r)[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4i + j], 128-bit lane k: word 4k + j of rows 4i .. 4i + 3.
  for (int i = 0; i < 4; ++i) {
    u[4 * i + 0] = _mm512_unpacklo_epi64(t[4 * i + 0], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i + 0], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // Then gather the 128-bit lanes: even and odd lanes of row groups (0, 1) and (2, 3), and
  // once more across the pairs.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(u[i], u[4 + i], 0x88);
    t[4 + i] = _mm512_shuffle_i32x4(u[i], u[4 + i], 0xDD);
    t[8 + i] = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], 0x88);
    t[12 + i] = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], 0xDD);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[8 + i], 0x88);
    r[8 + i] = _mm512_shuffle_i32x4(t[i], t[8 + i], 0xDD);
    r[4 + i] = _mm512_shuffle_i32x4(t[4 + i], t[12 + i], 0x88);
    r[12 + i] = _mm512_shuffle_i32x4(t[4 + i], t[12 + i], 0xDD);
  }
}

QRM_SHA_INLINE std::size_t padded_blocks(std::size_t size) { return (size + 72) / 64; }

// Block i of a message's padded form, as sixteen little-endian words (swapped later).
QRM_SHA_INLINE __m512i padded_block(const MessageRef& m, std::size_t i) {
  const std::size_t offset = 64 * i;
  if (m.size >= offset + 64) return _mm512_loadu_si512(m.data + offset);
  // rest: the message bytes in this block, 0 to 63; the 0x80 byte follows them unless it
  // went into the block before (a second padding block holds only the length).
  const std::size_t rest = m.size > offset ? m.size - offset : 0;
  __m512i block = rest > 0 ? _mm512_maskz_loadu_epi8((__mmask64{1} << rest) - 1, m.data + offset)
                           : _mm512_setzero_si512();
  if (m.size >= offset) {
    block = _mm512_mask_mov_epi8(block, __mmask64{1} << rest, _mm512_set1_epi8(-128));
  }
  if (i + 1 == padded_blocks(m.size)) {
    const long long bits = static_cast<long long>(__builtin_bswap64(std::uint64_t{m.size} * 8));
    block = _mm512_mask_mov_epi64(block, 0x80, _mm512_set1_epi64(bits));
  }
  return block;
}

QRM_SHA_INLINE __m512i byte_swap_words_mask() {
  return _mm512_broadcast_i32x4(
      _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// One block of every lane into s. Lanes past their last block compute garbage; the caller
// keeps their words.
QRM_SHA_INLINE void compress_block(__m512i (&s)[8], const MessageRef* messages, std::size_t i) {
  __m512i w[16];
  for (int l = 0; l < 16; ++l) {
    w[l] =
        i < padded_blocks(messages[l].size) ? padded_block(messages[l], i) : _mm512_setzero_si512();
  }
  transpose16(w);
  const __m512i swap = byte_swap_words_mask();
  for (int j = 0; j < 16; ++j) w[j] = _mm512_shuffle_epi8(w[j], swap);
  // Hidden from the optimiser, which would otherwise build each constant in a general register
  // and broadcast it from there, instead of adding it straight from memory.
  const std::uint32_t* k = kRoundConstants;
  __asm__("" : "+r"(k));
  __m512i v[8];
  for (int j = 0; j < 8; ++j) v[j] = s[j];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      w[t & 15] = add(add(small_sigma1(w[(t - 2) & 15]), w[(t - 7) & 15]),
                      add(small_sigma0(w[(t - 15) & 15]), w[t & 15]));
    }
    const __m512i wk = add(w[t & 15], _mm512_set1_epi32(static_cast<int>(k[t])));
    const int r = t & 7;
    round(v[(8 - r) & 7], v[(9 - r) & 7], v[(10 - r) & 7], v[(11 - r) & 7], v[(12 - r) & 7],
          v[(13 - r) & 7], v[(14 - r) & 7], v[(15 - r) & 7], wk);
  }
  for (int j = 0; j < 8; ++j) s[j] = add(s[j], v[j]);
}

}  // namespace

void hash_lanes_avx512(const MessageRef* messages) {
  __m512i state[8];
  for (int j = 0; j < 8; ++j) state[j] = _mm512_set1_epi32(static_cast<int>(kInitialState[j]));
  std::size_t fewest = padded_blocks(messages[0].size);
  std::size_t most = fewest;
  for (int l = 1; l < 16; ++l) {
    const std::size_t blocks = padded_blocks(messages[l].size);
    if (blocks < fewest) fewest = blocks;
    if (blocks > most) most = blocks;
  }
  for (std::size_t i = 0; i < most; ++i) {
    // Long messages stream from memory faster than the hardware prefetcher brings sixteen
    // interleaved streams: fetch the block two ahead.
    for (int l = 0; l < 16; ++l) {
      if (messages[l].size >= 64 * (i + 3)) {
        __builtin_prefetch(messages[l].data + 64 * (i + 2));
        __builtin_prefetch(messages[l].data + 64 * (i + 2) + 63);
      }
    }
    // Lanes whose message has ended keep their chaining words.
    __mmask16 active = 0xffff;
    if (i >= fewest) {
      active = 0;
      for (int l = 0; l < 16; ++l) {
        if (i < padded_blocks(messages[l].size)) active |= static_cast<__mmask16>(1u << l);
      }
    }
    __m512i next[8];
    for (int j = 0; j < 8; ++j) next[j] = state[j];
    compress_block(next, messages, i);
    for (int j = 0; j < 8; ++j) state[j] = _mm512_mask_mov_epi32(state[j], active, next[j]);
  }
  // Back to one row per lane: row l's first eight words are lane l's digest words.
  __m512i rows[16];
  for (int j = 0; j < 8; ++j) {
    rows[j] = state[j];
    rows[8 + j] = _mm512_setzero_si512();
  }
  transpose16(rows);
  const __m512i swap = byte_swap_words_mask();
  for (int l = 0; l < 16; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(messages[l].digest),
                        _mm512_castsi512_si256(_mm512_shuffle_epi8(rows[l], swap)));
  }
}

}  // namespace qrm::sha256_detail
