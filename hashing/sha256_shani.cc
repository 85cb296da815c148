// SHA-256 on the SHA extensions: the single block stream of the streaming form, and the
// two-lane pipeline of sha256_many.
//
// The SHA unit keeps the chaining words as two vectors, ABEF and CDGH; sha256rnds2 does two
// rounds with W+K taken from the low half of xmm0, sha256msg1/sha256msg2 extend the message
// schedule four words at a time. One stream is bound by the latency of the round instruction;
// the pipeline keeps the round unit busy with two streams whose message schedule was computed a
// step earlier. Compiled with -msha -msse4.1.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "hashing/sha256_kernels.h"

#define QRM_SHA_INLINE __attribute__((always_inline)) inline

namespace qrm::sha256_detail {
namespace {

// The round constants on a 16-byte boundary, as the memory operand of paddd requires.
struct AlignedConstants {
  alignas(64) std::uint32_t k[64];
};

consteval AlignedConstants make_aligned_constants() {
  AlignedConstants c{};
  for (int i = 0; i < 64; ++i) c.k[i] = kRoundConstants[i];
  return c;
}

constexpr AlignedConstants kAligned = make_aligned_constants();

alignas(16) constexpr std::uint8_t kByteSwapWords[16] = {3,  2,  1, 0, 7,  6,  5,  4,
                                                         11, 10, 9, 8, 15, 14, 13, 12};
alignas(64) constexpr std::uint8_t kZeroBlock[64] = {};

QRM_SHA_INLINE __m128i byte_swap_words_mask() {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kByteSwapWords));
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

QRM_SHA_INLINE void write_digest(__m128i abef, __m128i cdgh, std::uint8_t* digest) {
  __m128i dcba, hgfe;
  unpack_state(abef, cdgh, dcba, hgfe);
  const __m128i swap = byte_swap_words_mask();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest + 16), _mm_shuffle_epi8(hgfe, swap));
}

// Rounds 4q..4q+3 of one block, with the schedule for later quads: msg[q % 4] holds
// W[4q..4q+3]; msg[(q + 1) % 4] is completed here (from q = 3) and msg[(q - 1) % 4] started
// (until q = 12).
template <int Q>
QRM_SHA_INLINE void quad(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4]) {
  __m128i wk = _mm_add_epi32(msg[Q & 3],
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kAligned.k + 4 * Q)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (Q >= 3 && Q <= 14) {
    const __m128i shifted = _mm_alignr_epi8(msg[Q & 3], msg[(Q - 1) & 3], 4);
    msg[(Q + 1) & 3] = _mm_add_epi32(msg[(Q + 1) & 3], shifted);
    msg[(Q + 1) & 3] = _mm_sha256msg2_epu32(msg[(Q + 1) & 3], msg[Q & 3]);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (Q >= 1 && Q <= 12) {
    msg[(Q - 1) & 3] = _mm_sha256msg1_epu32(msg[(Q - 1) & 3], msg[Q & 3]);
  }
}

template <int... Q>
QRM_SHA_INLINE void all_quads(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4],
                              std::integer_sequence<int, Q...>) {
  (quad<Q>(abef, cdgh, msg), ...);
}

// ---- The two-lane pipeline step, in assembly.
//
// One asm statement runs 64 rounds of lanes a and b from the W+K words at %[wk] (lane a at
// offset 0, lane b at 256), and computes the W+K words of the blocks at %[pa] and %[pb] into
// %[wkn]. The compiler neither reorders nor spills anything inside it: whatever the compiler,
// the instructions stand in the order written here, both lanes' rounds interleaved with the
// schedule's work.
//
// Registers (operands, allocated by the compiler among xmm1-xmm15):
//   aa ca, ab cb       ABEF and CDGH of lanes a and b
//   ma0-ma3, mb0-mb3   message schedule of the next blocks of lanes a and b
//   ta, tb             temporaries
// xmm0 is sha256rnds2's implicit W+K operand: the low two words for the first two rounds,
// movq brings the high two.
//
// Quad q of a step: four round instructions (two per lane) from memory, then the schedule's
// quad q of both next blocks: store W[4q..4q+3] + K, extend W[4q+4..] with sha256msg2 (q 3 to
// 14) and start W[4q+12..] with sha256msg1 (q 1 to 12), exactly as the one-stream form does.
// clang-format off
#define QRM_STR(x) #x
#define QRM_ROUNDS(q, lane, abef, cdgh)                                                  \
  "movdqa " QRM_STR(q) "*16+" QRM_STR(lane) "*256(%[wk]), %%xmm0\n\t"                    \
  "sha256rnds2 %%xmm0, %[" #abef "], %[" #cdgh "]\n\t"                                   \
  "movq " QRM_STR(q) "*16+8+" QRM_STR(lane) "*256(%[wk]), %%xmm0\n\t"                    \
  "sha256rnds2 %%xmm0, %[" #cdgh "], %[" #abef "]\n\t"
#define QRM_LOAD(ptr, msg, offset)                                                       \
  "movdqu " #offset "(%[" #ptr "]), %[" #msg "]\n\t"                                     \
  "pshufb %[swap], %[" #msg "]\n\t"
#define QRM_STORE_WK(q, lane, msg, tmp)                                                  \
  "movdqa %[" #msg "], %[" #tmp "]\n\t"                                                  \
  "paddd " QRM_STR(q) "*16(%[k]), %[" #tmp "]\n\t"                                       \
  "movdqa %[" #tmp "], " QRM_STR(q) "*16+" QRM_STR(lane) "*256(%[wkn])\n\t"
#define QRM_MSG2(cur, next, prev, tmp)                                                   \
  "movdqa %[" #cur "], %[" #tmp "]\n\t"                                                  \
  "palignr $4, %[" #prev "], %[" #tmp "]\n\t"                                            \
  "paddd %[" #tmp "], %[" #next "]\n\t"                                                  \
  "sha256msg2 %[" #cur "], %[" #next "]\n\t"
#define QRM_MSG1(cur, prev) "sha256msg1 %[" #cur "], %[" #prev "]\n\t"
// c, n, p: the digits of the message registers holding quads q, q + 1 and q - 1 (mod 4).
#define QRM_QUAD_HEAD(q, c)                                                              \
  QRM_ROUNDS(q, 0, aa, ca) QRM_ROUNDS(q, 1, ab, cb)                                      \
  QRM_STORE_WK(q, 0, ma##c, ta) QRM_STORE_WK(q, 1, mb##c, tb)
#define QRM_QUAD_MSG1(c, p) QRM_MSG1(ma##c, ma##p) QRM_MSG1(mb##c, mb##p)
#define QRM_QUAD_MSG2(c, n, p) QRM_MSG2(ma##c, ma##n, ma##p, ta) QRM_MSG2(mb##c, mb##n, mb##p, tb)
#define QRM_QUAD(q, c, n, p) QRM_QUAD_HEAD(q, c)
#define QRM_QUAD_1(q, c, n, p) QRM_QUAD_HEAD(q, c) QRM_QUAD_MSG1(c, p)
#define QRM_QUAD_21(q, c, n, p) QRM_QUAD_HEAD(q, c) QRM_QUAD_MSG2(c, n, p) QRM_QUAD_MSG1(c, p)
#define QRM_QUAD_2(q, c, n, p) QRM_QUAD_HEAD(q, c) QRM_QUAD_MSG2(c, n, p)
#define QRM_PIPELINE_STEP                                                                \
  QRM_LOAD(pa, ma0, 0) QRM_LOAD(pa, ma1, 16) QRM_LOAD(pa, ma2, 32) QRM_LOAD(pa, ma3, 48) \
  QRM_LOAD(pb, mb0, 0) QRM_LOAD(pb, mb1, 16) QRM_LOAD(pb, mb2, 32) QRM_LOAD(pb, mb3, 48) \
  QRM_QUAD(0, 0, 1, 3)     QRM_QUAD_1(1, 1, 2, 0)   QRM_QUAD_1(2, 2, 3, 1)               \
  QRM_QUAD_21(3, 3, 0, 2)  QRM_QUAD_21(4, 0, 1, 3)  QRM_QUAD_21(5, 1, 2, 0)              \
  QRM_QUAD_21(6, 2, 3, 1)  QRM_QUAD_21(7, 3, 0, 2)  QRM_QUAD_21(8, 0, 1, 3)              \
  QRM_QUAD_21(9, 1, 2, 0)  QRM_QUAD_21(10, 2, 3, 1) QRM_QUAD_21(11, 3, 0, 2)             \
  QRM_QUAD_21(12, 0, 1, 3) QRM_QUAD_2(13, 1, 2, 0)  QRM_QUAD_2(14, 2, 3, 1)              \
  QRM_QUAD(15, 3, 0, 2)
// clang-format on

using Block = std::uint8_t[64];
using WkBuffer = std::uint8_t[2][256];

// Rounds of both lanes from wk (before the feed-forward), schedule of pa and pb into next_wk.
QRM_SHA_INLINE void pipeline_step(__m128i& aa, __m128i& ca, __m128i& ab, __m128i& cb,
                                  const WkBuffer& wk, WkBuffer& next_wk, const std::uint8_t* pa,
                                  const std::uint8_t* pb) {
  __m128i ma0, ma1, ma2, ma3, mb0, mb1, mb2, mb3, ta, tb;
  __asm__(QRM_PIPELINE_STEP
          : [aa] "+x"(aa), [ca] "+x"(ca), [ab] "+x"(ab), [cb] "+x"(cb), [ma0] "=&x"(ma0),
            [ma1] "=&x"(ma1), [ma2] "=&x"(ma2), [ma3] "=&x"(ma3), [mb0] "=&x"(mb0),
            [mb1] "=&x"(mb1), [mb2] "=&x"(mb2), [mb3] "=&x"(mb3), [ta] "=&x"(ta), [tb] "=&x"(tb),
            "=m"(next_wk)
          : [wk] "r"(&wk), [wkn] "r"(&next_wk), [pa] "r"(pa), [pb] "r"(pb), [k] "r"(kAligned.k),
            [swap] "m"(kByteSwapWords), "m"(wk), "m"(*reinterpret_cast<const Block*>(pa)),
            "m"(*reinterpret_cast<const Block*>(pb)), "m"(kAligned)
          : "xmm0");
}

#undef QRM_PIPELINE_STEP
#undef QRM_QUAD_2
#undef QRM_QUAD_21
#undef QRM_QUAD_1
#undef QRM_QUAD
#undef QRM_QUAD_MSG2
#undef QRM_QUAD_MSG1
#undef QRM_QUAD_HEAD
#undef QRM_MSG1
#undef QRM_MSG2
#undef QRM_STORE_WK
#undef QRM_LOAD
#undef QRM_ROUNDS
#undef QRM_STR

// Windows into these tables, 16 - n bytes in, are the pshufb mask that moves the last n bytes
// of a vector to its front with zeros behind them, and the vector with 0x80 at byte n.
alignas(16) constexpr std::uint8_t kShiftWindow[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr std::uint8_t kPadWindow[32] = {0, 0, 0, 0, 0, 0, 0, 0,   0,
                                                     0, 0, 0, 0, 0, 0, 0, 0x80};

QRM_SHA_INLINE std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  __builtin_memcpy(&v, p, n);
  return v;
}

// A message shorter than 16 bytes in the low bytes of a vector, zeros after it. Overlapping
// reads are combined with OR: where they overlap, they read the same bytes.
QRM_SHA_INLINE __m128i load_short(const std::uint8_t* p, std::size_t n) {
  std::uint64_t low = 0, high = 0;
  if (n > 8) {
    low = load_le(p, 8);
    high = load_le(p + n - 8, 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    low = load_le(p, 4) | (load_le(p + n - 4, 4) << (8 * (n - 4)));
  } else if (n > 0) {
    low = std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
          (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Gives the lane its message: whole blocks stay in place, the rest and the padding go to tail.
//
// The tail is written only with whole, aligned 16-byte stores, one per 16 bytes. The next step
// loads it while these stores may still wait behind the round instructions to retire; a load
// that matches one store is forwarded from it, but one that spans several smaller stores
// waits for all of them to reach the cache, and the message schedule of the tail block with
// it. (For the same reason no memset: g++ makes it rep stos, slower still to start.)
QRM_SHA_INLINE void start_message(ShaNiLane& lane, const MessageRef& message) {
  const std::size_t size = message.size;
  const std::size_t full = size / 64;
  const std::size_t rest = size % 64;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint8_t* const rest_bytes = message.data + 64 * full;
  const std::size_t whole_chunks = rest / 16;
  const std::size_t part = rest % 16;
  // The chunk after the whole ones: the message's last `part` bytes, 0x80, zeros.
  __m128i end = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPadWindow + 16 - part));
  if (part > 0) {
    const __m128i last_bytes =
        size >= 16
            ? _mm_shuffle_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(message.data + size - 16)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftWindow + 16 - part)))
            : load_short(message.data, size);
    end = _mm_or_si128(end, last_bytes);
  }
  const std::size_t last_chunk = 4 * tail_blocks - 1;
  const __m128i length =
      _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(std::uint64_t{size} * 8)), 0);
  for (std::size_t c = 0; c <= last_chunk; ++c) {
    __m128i chunk = c < whole_chunks
                        ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest_bytes + 16 * c))
                    : c == whole_chunks ? end
                                        : _mm_setzero_si128();
    if (c == last_chunk) chunk = _mm_or_si128(chunk, length);
    _mm_store_si128(reinterpret_cast<__m128i*>(lane.tail) + c, chunk);
  }
  lane.data = message.data;
  lane.full_blocks = full;
  lane.blocks = full + tail_blocks;
  lane.next_block = 0;
  lane.digest = message.digest;
  lane.busy = true;
}

// The lane's next block to schedule, and what its rounds will be for.
QRM_SHA_INLINE const std::uint8_t* take_block(ShaNiLane& lane, ShaNiBlockInfo& info) {
  if (!lane.busy) {
    info = {nullptr, false, false};
    return kZeroBlock;
  }
  const std::size_t i = lane.next_block++;
  info = {lane.digest, i == 0, lane.next_block == lane.blocks};
  lane.busy = !info.last;
  // Long messages stream from memory faster than the hardware prefetcher brings them.
  if (i + 4 < lane.full_blocks) {
    __builtin_prefetch(lane.data + 64 * (i + 4));
    __builtin_prefetch(lane.data + 64 * (i + 4) + 63);
  }
  return i < lane.full_blocks ? lane.data + 64 * i : lane.tail + 64 * (i - lane.full_blocks);
}

}  // namespace

void compress_shani(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count) {
  __m128i abef, cdgh;
  load_state(h, abef, cdgh);
  const __m128i swap = byte_swap_words_mask();
  for (; count > 0; --count, blocks += 64) {
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                swap);
    }
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    all_quads(abef, cdgh, msg, std::make_integer_sequence<int, 16>());
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  __m128i dcba, hgfe;
  unpack_state(abef, cdgh, dcba, hgfe);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), hgfe);
}

void shani_pipeline_start(ShaNiPipeline& pipeline) { std::memset(&pipeline, 0, sizeof pipeline); }

void shani_pipeline_feed(ShaNiPipeline& pipeline, const MessageRef* messages, std::size_t count,
                         bool final) {
  // How many messages ahead of the one starting to fetch into the cache: far enough to cover
  // a miss to memory at about two blocks per message, near enough to stay in L1.
  constexpr std::size_t kPrefetchAhead = 8;
  __m128i iv_abef, iv_cdgh;
  load_state(kInitialState, iv_abef, iv_cdgh);
  auto& state = pipeline.state;
  __m128i aa = _mm_load_si128(reinterpret_cast<const __m128i*>(state[0]));
  __m128i ca = _mm_load_si128(reinterpret_cast<const __m128i*>(state[0] + 4));
  __m128i ab = _mm_load_si128(reinterpret_cast<const __m128i*>(state[1]));
  __m128i cb = _mm_load_si128(reinterpret_cast<const __m128i*>(state[1] + 4));
  ShaNiLane& lane_a = pipeline.lane[0];
  ShaNiLane& lane_b = pipeline.lane[1];
  std::size_t next = 0;
  for (;;) {
    bool waiting = false;
    for (ShaNiLane* lane : {&lane_a, &lane_b}) {
      if (lane->busy) continue;
      if (next == count) {
        waiting = true;
        continue;
      }
      if (next + kPrefetchAhead < count) {
        const MessageRef& ahead = messages[next + kPrefetchAhead];
        if (ahead.size > 0) {
          __builtin_prefetch(ahead.data);
          __builtin_prefetch(ahead.data + ahead.size - 1);
        }
      }
      start_message(*lane, messages[next++]);
    }
    if (waiting) {
      if (!final) break;
      if (!lane_a.busy && !lane_b.busy && pipeline.scheduled[0].digest == nullptr &&
          pipeline.scheduled[1].digest == nullptr) {
        break;
      }
    }
    ShaNiBlockInfo upcoming[2];
    const std::uint8_t* pa = take_block(lane_a, upcoming[0]);
    const std::uint8_t* pb = take_block(lane_b, upcoming[1]);
    const ShaNiBlockInfo& now_a = pipeline.scheduled[0];
    const ShaNiBlockInfo& now_b = pipeline.scheduled[1];
    if (now_a.first) {
      aa = iv_abef;
      ca = iv_cdgh;
    }
    if (now_b.first) {
      ab = iv_abef;
      cb = iv_cdgh;
    }
    const __m128i aa_in = aa, ca_in = ca, ab_in = ab, cb_in = cb;
    const int current = pipeline.current;
    pipeline_step(aa, ca, ab, cb, pipeline.wk[current], pipeline.wk[current ^ 1], pa, pb);
    aa = _mm_add_epi32(aa, aa_in);
    ca = _mm_add_epi32(ca, ca_in);
    ab = _mm_add_epi32(ab, ab_in);
    cb = _mm_add_epi32(cb, cb_in);
    if (now_a.last) write_digest(aa, ca, now_a.digest);
    if (now_b.last) write_digest(ab, cb, now_b.digest);
    pipeline.scheduled[0] = upcoming[0];
    pipeline.scheduled[1] = upcoming[1];
    pipeline.current = current ^ 1;
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(state[0]), aa);
  _mm_store_si128(reinterpret_cast<__m128i*>(state[0] + 4), ca);
  _mm_store_si128(reinterpret_cast<__m128i*>(state[1]), ab);
  _mm_store_si128(reinterpret_cast<__m128i*>(state[1] + 4), cb);
}

}  // namespace qrm::sha256_detail
