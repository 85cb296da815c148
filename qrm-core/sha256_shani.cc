// SHA-256 on the SHA extensions: one block stream, or two interleaved.
//
// The SHA unit keeps the chaining words as two vectors, ABEF and CDGH; sha256rnds2 does two
// rounds, sha256msg1/sha256msg2 extend the message schedule four words at a time. One stream
// is bound by the latency of the round instruction; interleaving independent messages lets
// the unit start the next message's rounds while one waits. Compiled with -msha -msse4.1.
#include <immintrin.h>

#include "qrm-core/sha256_kernels.h"

#define QRM_SHA_INLINE __attribute__((always_inline)) inline

namespace qrm::sha256_detail {
namespace {

QRM_SHA_INLINE __m128i byte_swap_words_mask() {
  return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

// h0..h7 -> ABEF, CDGH.
QRM_SHA_INLINE void load_state(const std::uint32_t h[8], __m128i& abef, __m128i& cdgh) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  abef = _mm_alignr_epi8(cdab, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

// ABEF, CDGH -> h0..h3 (first) and h4..h7 (second).
QRM_SHA_INLINE void unpack_state(__m128i abef, __m128i cdgh, __m128i& dcba, __m128i& hgfe) {
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
}

// Rounds 4q..4q+3 of every lane, with the schedule for later quads: msg[q % 4] holds
// W[4q..4q+3]; msg[(q + 1) % 4] is completed here (from q = 3) and msg[(q - 1) % 4] started
// (until q = 12).
template <int Q, int N>
QRM_SHA_INLINE void quad(__m128i (&abef)[N], __m128i (&cdgh)[N], __m128i (&msg)[4][N]) {
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * Q));
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    __m128i wk = _mm_add_epi32(msg[Q & 3][l], k);
    cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], wk);
    if constexpr (Q >= 3 && Q <= 14) {
      const __m128i shifted = _mm_alignr_epi8(msg[Q & 3][l], msg[(Q - 1) & 3][l], 4);
      msg[(Q + 1) & 3][l] = _mm_add_epi32(msg[(Q + 1) & 3][l], shifted);
      msg[(Q + 1) & 3][l] = _mm_sha256msg2_epu32(msg[(Q + 1) & 3][l], msg[Q & 3][l]);
    }
    wk = _mm_shuffle_epi32(wk, 0x0E);
    abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], wk);
    if constexpr (Q >= 1 && Q <= 12) {
      msg[(Q - 1) & 3][l] = _mm_sha256msg1_epu32(msg[(Q - 1) & 3][l], msg[Q & 3][l]);
    }
  }
}

// One block of each of N lanes.
template <int N>
QRM_SHA_INLINE void compress_block(__m128i (&abef)[N], __m128i (&cdgh)[N],
                                   const std::uint8_t* const (&block)[N]) {
  const __m128i swap = byte_swap_words_mask();
  __m128i msg[4][N];
  __m128i abef_in[N];
  __m128i cdgh_in[N];
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    abef_in[l] = abef[l];
    cdgh_in[l] = cdgh[l];
    for (int i = 0; i < 4; ++i) {
      msg[i][l] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[l] + 16 * i)), swap);
    }
  }
  quad<0>(abef, cdgh, msg);
  quad<1>(abef, cdgh, msg);
  quad<2>(abef, cdgh, msg);
  quad<3>(abef, cdgh, msg);
  quad<4>(abef, cdgh, msg);
  quad<5>(abef, cdgh, msg);
  quad<6>(abef, cdgh, msg);
  quad<7>(abef, cdgh, msg);
  quad<8>(abef, cdgh, msg);
  quad<9>(abef, cdgh, msg);
  quad<10>(abef, cdgh, msg);
  quad<11>(abef, cdgh, msg);
  quad<12>(abef, cdgh, msg);
  quad<13>(abef, cdgh, msg);
  quad<14>(abef, cdgh, msg);
  quad<15>(abef, cdgh, msg);
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    abef[l] = _mm_add_epi32(abef[l], abef_in[l]);
    cdgh[l] = _mm_add_epi32(cdgh[l], cdgh_in[l]);
  }
}

QRM_SHA_INLINE const std::uint8_t* block_at(const LaneMessage& m, std::size_t i) {
  return i < m.full_blocks ? m.data + 64 * i : m.tail + 64 * (i - m.full_blocks);
}

// Advances N lanes by `step` blocks each; lane l has consumed done[l] blocks so far.
template <int N>
void run_lanes(const LaneMessage* const* lanes, __m128i* abef, __m128i* cdgh, std::size_t* done,
               std::size_t step) {
  __m128i a[N];
  __m128i c[N];
  for (int l = 0; l < N; ++l) {
    a[l] = abef[l];
    c[l] = cdgh[l];
  }
  for (std::size_t i = 0; i < step; ++i) {
    const std::uint8_t* block[N];
    for (int l = 0; l < N; ++l) block[l] = block_at(*lanes[l], done[l] + i);
    compress_block<N>(a, c, block);
  }
  for (int l = 0; l < N; ++l) {
    abef[l] = a[l];
    cdgh[l] = c[l];
    done[l] += step;
  }
}

void write_digest(__m128i abef, __m128i cdgh, std::uint8_t* digest) {
  __m128i dcba, hgfe;
  unpack_state(abef, cdgh, dcba, hgfe);
  const __m128i swap = byte_swap_words_mask();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest + 16), _mm_shuffle_epi8(hgfe, swap));
}

}  // namespace

void compress_shani(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count) {
  __m128i abef[1], cdgh[1];
  load_state(h, abef[0], cdgh[0]);
  for (; count > 0; --count, blocks += 64) {
    const std::uint8_t* block[1] = {blocks};
    compress_block<1>(abef, cdgh, block);
  }
  __m128i dcba, hgfe;
  unpack_state(abef[0], cdgh[0], dcba, hgfe);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), hgfe);
}

void hash_lanes_shani(const LaneMessage* messages, std::size_t count) {
  // A lane takes the next message as soon as its own is done, so lanes of unequal length need
  // no sorting and the unit runs one stream only at the very end. Slots are kept compacted:
  // run_lanes<N> works on the first N.
  const LaneMessage* lane[kShaNiLanes];
  __m128i abef[kShaNiLanes], cdgh[kShaNiLanes];
  std::size_t done[kShaNiLanes];
  __m128i initial_abef, initial_cdgh;
  load_state(kInitialState, initial_abef, initial_cdgh);
  std::size_t next = 0;
  auto start_next = [&](std::size_t slot) {
    lane[slot] = &messages[next++];
    abef[slot] = initial_abef;
    cdgh[slot] = initial_cdgh;
    done[slot] = 0;
  };
  std::size_t active = 0;
  while (active < kShaNiLanes && next < count) start_next(active++);
  while (active > 0) {
    std::size_t step = lane[0]->blocks - done[0];
    for (std::size_t l = 1; l < active; ++l) {
      if (lane[l]->blocks - done[l] < step) step = lane[l]->blocks - done[l];
    }
    static_assert(kShaNiLanes == 2);
    if (active == 2) {
      run_lanes<2>(lane, abef, cdgh, done, step);
    } else {
      run_lanes<1>(lane, abef, cdgh, done, step);
    }
    std::size_t kept = 0;
    for (std::size_t l = 0; l < active; ++l) {
      if (done[l] == lane[l]->blocks) {
        write_digest(abef[l], cdgh[l], lane[l]->digest);
        if (next < count) start_next(kept++);
        continue;
      }
      lane[kept] = lane[l];
      abef[kept] = abef[l];
      cdgh[kept] = cdgh[l];
      done[kept] = done[l];
      ++kept;
    }
    active = kept;
  }
}

}  // namespace qrm::sha256_detail
