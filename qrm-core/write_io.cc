/*
 * Zero-fills a file range by rewriting one shared zero buffer; an empty or reversed range writes
 * nothing, and the first failed write's error is returned.
 */
#include "qrm-core/write_io.h"

#include <algorithm>
#include <vector>

namespace qrm {

std::expected<void, platform::OsError> write_zeros(platform::File& file, std::uint64_t from,
                                                   std::uint64_t to) {
  constexpr std::uint64_t kChunk = 1 << 20;
  if (from >= to) return {};
  // The buffer holds at most 1 MiB, so a 2.5 MiB range takes writes of 1, 1 and 0.5 MiB.
  const std::vector<std::uint8_t> zeros(std::min(kChunk, to - from), 0);
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), to - at);
    auto written = file.write_at(at, std::span<const std::uint8_t>(zeros.data(), n));
    if (!written) return written;
    at += n;
  }
  return {};
}

}  // namespace qrm
