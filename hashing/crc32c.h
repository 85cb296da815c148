// CRC-32C (Castagnoli, the CRC of iSCSI, RFC 3720), plain and seeded.
//
// crc32c(bytes, seed) is the complement of the CRC register after processing bytes starting
// from the register value ~seed; seed 0 gives the plain CRC-32C ("123456789" -> 0xE3069283).
// Because the seed is the previous result, crc32c(b, crc32c(a)) == crc32c(a ++ b), so a
// long input may be checked in pieces. Thread-safe and allocates nothing; the kernel is chosen
// once per process (see Crc32cPath).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qrm {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0);
std::uint32_t crc32c(std::string_view bytes, std::uint32_t seed = 0);

// CRC-32C is linear: two inputs of one length that differ only by `delta` xored into their
// bytes at some place, with `bytes_after` bytes following it, have CRCs that differ by
// crc32c_change(delta, bytes_after). A CRC can so follow bytes changed in place without
// reading the rest of its input again.
std::uint32_t crc32c_change(std::span<const std::uint8_t> delta, std::uint64_t bytes_after);

// Which kernel runs. kAuto takes the fastest the processor offers: 512-bit VPCLMULQDQ folding,
// then 128-bit PCLMULQDQ folding, then the SSE4.2 crc32 instruction, then portable code (the
// folding kernels hand short inputs to the crc32 one). The crc32 kernel joins its three
// streams with a carry-less multiply, so every path but kPortable needs PCLMULQDQ too.
//
// The path is chosen once per process, on first use, from the environment variable
// QRM_CRC_PATH: "portable", "sse42", "pclmul" or "vpclmul" asks for that path, "auto" or no
// variable for kAuto. A path the processor lacks, and any other value, fall back to the best
// the processor offers (what kAuto takes). force_crc32c_path replaces the choice at any time,
// with the same fallback; for tests and benchmarks.
enum class Crc32cPath { kAuto, kPortable, kSse42, kPclmul, kVpclmul };
void force_crc32c_path(Crc32cPath path);
// The path in use, never kAuto.
Crc32cPath active_crc32c_path();
// The path a value of QRM_CRC_PATH selects on this processor (nullopt: the variable is unset).
Crc32cPath choose_crc32c_path(std::optional<std::string_view> requested);
// "auto", "portable", "sse42", "pclmul", "vpclmul": the names QRM_CRC_PATH takes.
std::string_view crc32c_path_name(Crc32cPath path);

}  // namespace qrm
