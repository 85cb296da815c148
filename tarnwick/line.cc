#include "tarnwick/line.h"

namespace tarnwick {

std::string bcid_hex(const Bcid& bcid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bcid) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace tarnwick
