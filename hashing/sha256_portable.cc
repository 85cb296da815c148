// The SHA-256 compression function in plain C++, for any processor.
#include <bit>
#include <cstdint>

#include "hashing/sha256_kernels.h"

namespace qrm::sha256_detail {
namespace {

// Reads the four bytes most significant first, so bytes 01 02 03 04 give 0x01020304 on any host
// byte order.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint32_t big_sigma0(std::uint32_t x) {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t small_sigma0(std::uint32_t x) {
  return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t small_sigma1(std::uint32_t x) {
  return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

}  // namespace

// Runs the whole of each block before the next. The 16 loaded words are extended to 64, then 64
// rounds run on a copy of the chaining words, which are then added back into h. With count zero, h
// is left as it was.
void compress_portable(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    std::uint32_t e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      // (e & f) ^ (~e & g) takes each bit from f where e has a 1 and from g where e has a 0.
      const std::uint32_t t1 =
          hh + big_sigma1(e) + ((e & f) ^ (~e & g)) + kRoundConstants[t] + w[t];
      // Each bit of this term is the majority of a, b and c.
      const std::uint32_t t2 = big_sigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The feed-forward adds each word to its value from before the block. The uint32_t sums wrap
    // modulo 2^32.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

}  // namespace qrm::sha256_detail
