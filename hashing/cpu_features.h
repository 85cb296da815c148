// Processor feature probing shared by the hashing paths. Private to the hashing module.
#pragma once

#include <cstdint>

namespace qrm::cpu {

// XCR0 says which register states the OS saves on a context switch: a vector path is usable
// only when the state of its registers is saved.
inline std::uint64_t read_xcr0() {
  std::uint32_t eax = 0, edx = 0;
  __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

}  // namespace qrm::cpu
