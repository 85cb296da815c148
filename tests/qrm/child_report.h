// How a writer process killed by a crash test reports on stdout, one line at a time and flushed
// at once so that the parent reads everything written before the kill: "{what} {n}" for a step,
// "E {step} {code}" for a store call that failed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "qrm-core/codes.h"

namespace qrm::test {

inline void say(char what, std::uint64_t n) {
  std::printf("%c %llu\n", what, static_cast<unsigned long long>(n));
  std::fflush(stdout);
}

// Reports the failure; the child's exit status.
inline int fail(const char* step, Code code) {
  std::printf("E %s %s\n", step, std::string(error_name(code)).c_str());
  std::fflush(stdout);
  return 3;
}

}  // namespace qrm::test
