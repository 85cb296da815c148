// SHA-256 of sixteen messages at once in the 32-bit lanes of AVX2 vectors, eight to a vector.
//
// Vector j of a set holds chaining word j (or schedule word j) of its eight messages, so one
// vector instruction does the same step of eight independent computations. Blocks are loaded a row
// per message and transposed into that layout; the last partial block and the padding are put
// together in registers. Compiled with -mavx2 only: this is the path for processors without
// the SHA extensions, which may lack AVX-512 as well.
#include <immintrin.h>

#include "hashing/sha256_kernels.h"

#define QRM_SHA_INLINE __attribute__((always_inline)) inline

namespace qrm::sha256_detail {
namespace {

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

QRM_SHA_INLINE std::size_t padded_blocks(std::size_t size) { return (size + 72) / 64; }

// Windows into these tables, 16 - n bytes in, are the pshufb mask that moves the last n bytes
// of a vector to its front with zeros behind them, and the vector with 0x80 at byte n.
alignas(16) constexpr std::uint8_t kShiftWindow[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr std::uint8_t kPadWindow[32] = {0, 0, 0, 0, 0, 0, 0, 0,   0,
                                                     0, 0, 0, 0, 0, 0, 0, 0x80};

QRM_SHA_INLINE __m128i window(const std::uint8_t (&table)[32], std::size_t n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 - n));
}

QRM_SHA_INLINE std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  __builtin_memcpy(&v, p, n);
  return v;
}

// Message bytes [offset, offset + n), 0 < n < 16, in the low bytes of a vector with zeros
// after them, reading nothing outside the message: the 16 bytes ending at offset + n when the
// message has that many, else (offset is then 0) a few overlapping reads combined with OR.
QRM_SHA_INLINE __m128i load_partial(const std::uint8_t* data, std::size_t offset, std::size_t n) {
  if (offset + n >= 16) {
    return _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + offset + n - 16)),
        window(kShiftWindow, n));
  }
  const std::uint8_t* p = data + offset;
  std::uint64_t low = 0, high = 0;
  if (n > 8) {
    low = load_le(p, 8);
    high = load_le(p + n - 8, 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    low = load_le(p, 4) | (load_le(p + n - 4, 4) << (8 * (n - 4)));
  } else {
    low = std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
          (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Bytes [32 * half, 32 * half + 32) of block i of the message's padded form. Whole message
// bytes are loaded in place; the last ones, the 0x80 byte and the bit length are put together
// in registers, so no byte is copied through memory.
QRM_SHA_INLINE __m256i padded_half(const MessageRef& m, std::size_t i, int half) {
  const std::size_t offset = 64 * i + 32 * static_cast<std::size_t>(half);
  if (m.size >= offset + 32) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.data + offset));
  }
  const std::size_t rest = m.size > offset ? m.size - offset : 0;  // message bytes here, < 32
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  if (rest >= 16) {
    low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data + offset));
    if (rest > 16) high = load_partial(m.data, offset + 16, rest - 16);
  } else if (rest > 0) {
    low = load_partial(m.data, offset, rest);
  }
  // The 0x80 byte follows the message, unless it went into an earlier half.
  if (m.size >= offset) {
    if (rest < 16) {
      low = _mm_or_si128(low, window(kPadWindow, rest));
    } else {
      high = _mm_or_si128(high, window(kPadWindow, rest - 16));
    }
  }
  if (half == 1 && i + 1 == padded_blocks(m.size)) {
    const long long bits = static_cast<long long>(__builtin_bswap64(std::uint64_t{m.size} * 8));
    high = _mm_or_si128(high, _mm_set_epi64x(bits, 0));
  }
  return _mm256_set_m128i(high, low);
}

// Words [8 * half, 8 * half + 8) of block i of eight messages, as big-endian numbers, word j of
// every message in w[j]. A message past its last block gives garbage; the caller keeps its
// lane's chaining words.
QRM_SHA_INLINE void load_words(const MessageRef* messages, std::size_t i, int half,
                               __m256i (&w)[8]) {
  const __m256i swap = byte_swap_words_mask();
  for (int l = 0; l < 8; ++l) w[l] = _mm256_shuffle_epi8(padded_half(messages[l], i, half), swap);
  transpose8(w);
}

// bc holds b ^ c on entry and a ^ b on return: the next round's b ^ c, so majority costs three
// instructions instead of four.
QRM_SHA_INLINE void round(__m256i a, __m256i b, __m256i& d, __m256i e, __m256i f, __m256i g,
                          __m256i& h, __m256i wk, __m256i& bc) {
  const __m256i choose = _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
  const __m256i ab = _mm256_xor_si256(a, b);
  const __m256i majority = _mm256_xor_si256(_mm256_and_si256(ab, bc), b);
  bc = ab;
  const __m256i t1 = add(add(h, big_sigma1(e)), add(choose, wk));
  const __m256i t2 = add(big_sigma0(a), majority);
  d = add(d, t1);
  h = add(t1, t2);
}

// Sixteen messages as two sets of eight, set g in lanes 8g .. 8g + 7. The rounds of one set
// form a single chain of dependent steps; interleaving the two sets' rounds puts independent
// work side by side in the instruction stream, which keeps the vector ports a little busier
// than one set can, despite the registers spilled.
constexpr int kSets = 2;
using SetState = __m256i[kSets][8];

// Block i of all sixteen messages into s. Lanes past their message's end compute garbage; the
// caller keeps their words.
void compress_blocks(SetState& s, const MessageRef* messages, std::size_t i) {
  __m256i w[kSets][16];
  for (int g = 0; g < kSets; ++g) {
    __m256i low[8], high[8];
    load_words(messages + 8 * g, i, 0, low);
    load_words(messages + 8 * g, i, 1, high);
    for (int j = 0; j < 8; ++j) {
      w[g][j] = low[j];
      w[g][8 + j] = high[j];
    }
  }
  // Hidden from the optimiser, which would otherwise rebuild each known constant from an
  // immediate with two extra instructions instead of adding it straight from memory.
  const __m256i* k = reinterpret_cast<const __m256i*>(kLaneConstants.k);
  __asm__("" : "+r"(k));
  __m256i v[kSets][8];
  __m256i bc[kSets];
  for (int g = 0; g < kSets; ++g) {
    for (int j = 0; j < 8; ++j) v[g][j] = s[g][j];
    bc[g] = _mm256_xor_si256(v[g][1], v[g][2]);
  }
  // The variables rotate by one role per round; w is each set's ring of the last sixteen
  // schedule words, each extended just before its round (which schedules better than
  // extending eight at a time).
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    const int r = t & 7;
#pragma GCC unroll 2
    for (int g = 0; g < kSets; ++g) {
      if (t >= 16) {
        w[g][t & 15] = add(add(small_sigma1(w[g][(t - 2) & 15]), w[g][(t - 7) & 15]),
                           add(small_sigma0(w[g][(t - 15) & 15]), w[g][t & 15]));
      }
      const __m256i wk = add(w[g][t & 15], _mm256_load_si256(k + t));
      __m256i(&x)[8] = v[g];
      round(x[(8 - r) & 7], x[(9 - r) & 7], x[(11 - r) & 7], x[(12 - r) & 7], x[(13 - r) & 7],
            x[(14 - r) & 7], x[(15 - r) & 7], wk, bc[g]);
    }
  }
  for (int g = 0; g < kSets; ++g) {
    for (int j = 0; j < 8; ++j) s[g][j] = add(s[g][j], v[g][j]);
  }
}

}  // namespace

void hash_lanes_avx2(const MessageRef* messages) {
  static_assert(kAvx2Lanes == kSets * 8);
  SetState state;
  for (int g = 0; g < kSets; ++g) {
    for (int j = 0; j < 8; ++j) {
      state[g][j] = _mm256_set1_epi32(static_cast<int>(kInitialState[j]));
    }
  }
  std::size_t fewest = padded_blocks(messages[0].size);
  std::size_t most = fewest;
  for (std::size_t l = 1; l < kAvx2Lanes; ++l) {
    const std::size_t blocks = padded_blocks(messages[l].size);
    if (blocks < fewest) fewest = blocks;
    if (blocks > most) most = blocks;
  }
  for (std::size_t i = 0; i < most; ++i) {
    // Long messages stream from memory faster than the hardware prefetcher brings sixteen
    // interleaved streams: fetch the block two ahead.
    for (std::size_t l = 0; l < kAvx2Lanes; ++l) {
      if (messages[l].size >= 64 * (i + 3)) {
        __builtin_prefetch(messages[l].data + 64 * (i + 2));
        __builtin_prefetch(messages[l].data + 64 * (i + 2) + 63);
      }
    }
    if (i < fewest) {
      compress_blocks(state, messages, i);
      continue;
    }
    // Lanes whose message has ended keep their chaining words.
    SetState next;
    for (int g = 0; g < kSets; ++g) {
      for (int j = 0; j < 8; ++j) next[g][j] = state[g][j];
    }
    compress_blocks(next, messages, i);
    for (int g = 0; g < kSets; ++g) {
      const MessageRef* m = messages + 8 * g;
      auto lane_mask = [&](int l) { return i < padded_blocks(m[l].size) ? -1 : 0; };
      const __m256i active =
          _mm256_setr_epi32(lane_mask(0), lane_mask(1), lane_mask(2), lane_mask(3), lane_mask(4),
                            lane_mask(5), lane_mask(6), lane_mask(7));
      for (int j = 0; j < 8; ++j) state[g][j] = _mm256_blendv_epi8(state[g][j], next[g][j], active);
    }
  }
  const __m256i swap = byte_swap_words_mask();
  for (int g = 0; g < kSets; ++g) {
    transpose8(state[g]);
    for (int l = 0; l < 8; ++l) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(messages[8 * g + l].digest),
                          _mm256_shuffle_epi8(state[g][l], swap));
    }
  }
}

}  // namespace qrm::sha256_detail
