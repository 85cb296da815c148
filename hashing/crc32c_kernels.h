// Private to the CRC-32C code: the kernels behind crc32c.h, the arithmetic their constants
// come from, and the processor features that choose between them.
//
// Kernels work on the CRC register itself (no complement on entry or exit): update(r, d)
// is the register after processing d from register value r. As with the SHA-256 kernels,
// their files are compiled with instruction-set flags, so nothing here is an inline function
// the linker could share between files; the arithmetic is consteval and never emitted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrm::crc32c_detail {

using UpdateFn = std::uint32_t (*)(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size);

std::uint32_t update_portable(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size);
// Needs SSE4.2 and PCLMULQDQ.
std::uint32_t update_sse42(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size);
// Folds long inputs with 128-bit PCLMULQDQ; short ones go to update_sse42. Needs SSE4.2 and
// PCLMULQDQ.
std::uint32_t update_pclmul(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size);
// Needs AVX-512F, AVX-512VL and VPCLMULQDQ besides SSE4.2 and PCLMULQDQ.
std::uint32_t update_vpclmul(std::uint32_t reg, const std::uint8_t* bytes, std::size_t size);

struct CpuFeatures {
  bool sse42;    // SSE4.2 crc32 and PCLMULQDQ (the crc32 and the 128-bit folding kernels)
  bool vpclmul;  // 512-bit VPCLMULQDQ with the vector state enabled by the OS
};
// Probed once per process.
const CpuFeatures& cpu_features();

// The Castagnoli polynomial, bit-reflected: bit 31 - i holds the coefficient of x^i.
inline constexpr std::uint32_t kPolynomial = 0x82f63b78;

// Product of two residues modulo the polynomial, both in the reflected form above.
constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^n modulo the polynomial, reflected.
constexpr std::uint32_t x_pow_mod_p(std::uint64_t n) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t square = 1u << 30;  // x^1
  for (; n != 0; n >>= 1) {
    if (n & 1) result = multiply_mod_p(result, square);
    square = multiply_mod_p(square, square);
  }
  return result;
}

// Constants of the carry-less folding kernels that move a 128-bit chunk forward by `bytes`:
// the low half of a chunk (its first eight bytes, the higher powers) is multiplied by
// x^(8 * bytes + 64), the high half by x^(8 * bytes). Residues are placed so that the
// carry-less product of reflected operands lands aligned as a reflected 128-bit chunk (hence
// the exponents one less).
struct FoldConstants {
  std::uint64_t low;
  std::uint64_t high;
};

consteval FoldConstants fold_by(std::uint64_t bytes) {
  return {std::uint64_t{x_pow_mod_p(8 * bytes + 63)} << 32,
          std::uint64_t{x_pow_mod_p(8 * bytes - 1)} << 32};
}

}  // namespace qrm::crc32c_detail
