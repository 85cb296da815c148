// The columns of tarnwick.qrm, shared by the files that read and write it.
#pragma once

#include <cstddef>
#include <vector>

#include "qrm-core/schema.h"

namespace tarnwick {

namespace column {
inline constexpr std::size_t kCellNumber = 0;
inline constexpr std::size_t kBcid = 1;
inline constexpr std::size_t kName = 2;
inline constexpr std::size_t kKind = 3;
inline constexpr std::size_t kSeat = 4;
inline constexpr std::size_t kEnrolledAt = 5;
}  // namespace column

// cell_number TEXT, bcid FIXED_BYTES 16, name TEXT, kind TEXT, seat TEXT (nullable),
// enrolled_at TIMESTAMP64 (microseconds).
std::vector<qrm::FieldSpec> directory_fields();

}  // namespace tarnwick
