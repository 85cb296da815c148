// File helpers of the writer (private to the store).
#pragma once

#include <cstdint>
#include <expected>

#include "platform/file.h"

namespace qrm {

// Writes zero bytes over [from, to) in bounded chunks.
[[nodiscard]] std::expected<void, platform::OsError> write_zeros(platform::File& file,
                                                                 std::uint64_t from,
                                                                 std::uint64_t to);

}  // namespace qrm
