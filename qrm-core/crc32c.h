// CRC-32C (Castagnoli, the CRC of iSCSI, RFC 3720), plain and seeded.
//
// crc32c(bytes, seed) is the complement of the CRC register after processing bytes starting
// from the register value ~seed; seed 0 gives the plain CRC-32C ("123456789" -> 0xE3069283).
// Because the seed is the previous result, crc32c(b, crc32c(a)) == crc32c(a ++ b), so a
// long input may be checked in pieces. Thread-safe; the fastest path the processor offers is
// chosen once per process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qrm {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0);
std::uint32_t crc32c(std::string_view bytes, std::uint32_t seed = 0);

enum class Crc32cPath { kAuto, kPortable, kHardware };
void force_crc32c_path(Crc32cPath path);
Crc32cPath active_crc32c_path();

}  // namespace qrm
