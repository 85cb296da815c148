// Validating a file image before any offset in it is trusted.
//
// validate_image runs the reader's checks in their fixed order (size, magic, superblock and
// its copy, version, features, commit blocks, region alignment, schema region, field count,
// schema CRC, entries, schema rules, chunks, committed extent); the first failing check
// decides the code. It only reads the bytes it is given, never past their end, and is pure:
// callable from any thread on any bytes.
//
// The checks read only the head of a file (superblocks, commit blocks) and its schema region;
// everything else is judged from the file's length. validate_layout therefore takes a prefix
// of the file and its length, so that a reader can validate before reading the rows, and then
// read no further than the committed extent.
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

// How many leading bytes of a file of `file_len` bytes validate_layout reads, judged from a
// head of it (at least min(file_len, 12,416) bytes, else that much is asked for): the head
// blocks, and the schema region when the superblock in use places it inside the file. Never
// more than file_len.
std::uint64_t layout_bytes_needed(std::span<const std::uint8_t> head, std::uint64_t file_len);

// validate_image for a file of `file_len` bytes of which `prefix` holds the first
// layout_bytes_needed(prefix, file_len) bytes or more. The result is the one validate_image
// gives on the whole file. A prefix shorter than that is refused with kIo.
[[nodiscard]] std::expected<TableLayout, Code> validate_layout(std::span<const std::uint8_t> prefix,
                                                               std::uint64_t file_len);

// The checks shared with the writer's own header read: field count and schema CRC of a schema
// region, then its entries and schema rules. `region` is exactly schema_len bytes.
[[nodiscard]] std::expected<std::vector<Field>, Code> validate_schema_region(
    const Superblock& sb, std::span<const std::uint8_t> region);

}  // namespace qrm
