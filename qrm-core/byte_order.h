// Little-endian loads and stores: the only way the store reads or writes a multi-byte number
// in a file image. Each takes a byte span and an offset; the caller has already checked that
// offset + width lies inside the span (the loads assert it in debug builds).
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>

namespace qrm {

template <typename T>
inline T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  assert(offset + sizeof(T) <= bytes.size());
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  static_assert(std::endian::native == std::endian::little, "big-endian hosts need a swap here");
  return value;
}

template <typename T>
inline void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  assert(offset + sizeof(T) <= bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::uint8_t load_u8(std::span<const std::uint8_t> b, std::size_t at) { return b[at]; }
inline std::uint16_t load_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return load_le<std::uint16_t>(b, at);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return load_le<std::uint32_t>(b, at);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return load_le<std::uint64_t>(b, at);
}

inline void store_u8(std::span<std::uint8_t> b, std::size_t at, std::uint8_t v) { b[at] = v; }
inline void store_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  store_le(b, at, v);
}
inline void store_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  store_le(b, at, v);
}
inline void store_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  store_le(b, at, v);
}

// Appending forms, for messages built byte by byte (hash inputs).
template <typename Bytes>
inline void append_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}

}  // namespace qrm
