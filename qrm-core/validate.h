// Validating a file image before any offset in it is trusted.
//
// validate_image runs the reader's checks in their fixed order (size, magic, superblock and
// its copy, version, features, commit blocks, region alignment, schema region, field count,
// schema CRC, entries, schema rules, chunks, committed extent); the first failing check
// decides the code. It only reads the bytes it is given, never past their end, and is pure:
// callable from any thread on any bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qrm-core/blocks.h"
#include "qrm-core/codes.h"
#include "qrm-core/schema.h"

namespace qrm {

// What a validated image holds: everything a reader needs before touching rows.
struct TableLayout {
  Superblock superblock;
  bool superblock_from_copy = false;  // the primary failed its checksum; the copy at 0x3000 is used
  CurrentCommit current;
  std::vector<Field> fields;
  std::uint64_t extent = 0;  // committed extent: the end of the records or of the heap in use
};

[[nodiscard]] std::expected<TableLayout, Code> validate_image(std::span<const std::uint8_t> image);

// The checks shared with the writer's own header read: field count and schema CRC of a schema
// region, then its entries and schema rules. `region` is exactly schema_len bytes.
[[nodiscard]] std::expected<std::vector<Field>, Code> validate_schema_region(
    const Superblock& sb, std::span<const std::uint8_t> region);

}  // namespace qrm
