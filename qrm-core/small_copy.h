// Copies of a few bytes without a library call (private to the store).
//
// Appending a row copies every field name and value into the leaf message, and most of them
// are a handful of bytes: at that size the call to memcpy, not the copying, is the cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrm {

inline void copy_small(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // Two overlapping moves of a fixed width cover every length between that width and twice it.
  auto two = [&]<std::size_t kWidth>() {
    std::uint8_t head[kWidth];
    std::uint8_t tail[kWidth];
    std::memcpy(head, src, kWidth);
    std::memcpy(tail, src + n - kWidth, kWidth);
    std::memcpy(dst, head, kWidth);
    std::memcpy(dst + n - kWidth, tail, kWidth);
  };
  if (n >= 16) {
    if (n <= 32) return two.template operator()<16>();
    if (n <= 64) return two.template operator()<32>();
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    two.template operator()<8>();
  } else if (n >= 4) {
    two.template operator()<4>();
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

}  // namespace qrm
