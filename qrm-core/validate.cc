/*
 * Checks the head of a table file and derives its layout: validate_layout checks length, magic,
 * superblock (primary or copy), format and features, picks the current commit, bounds and decodes
 * the schema region with its trailing chunks, then computes the committed extent against the file
 * length. layout_bytes_needed tells a reader holding only the head how many bytes validate_layout
 * will look at. Each check returns at the first failure, so their order decides which code a
 * damaged file reports.
 */
#include "qrm-core/validate.h"

#include <algorithm>
#include <optional>

#include "hashing/crc32c.h"
#include "qrm-core/byte_order.h"

namespace qrm {
namespace {

// Walks the chunks after the schema entries: each is a header plus a body padded to kPadTo. A
// chunk of type 0 ends the list and everything from it on must be zero, as must a tail too short
// for a header; a chunk flagged critical is refused.
std::expected<void, Code> check_chunks(std::span<const std::uint8_t> chunks) {
  namespace c = layout::chunk;
  auto all_zero = [](std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  };
  std::uint64_t pos = 0;
  while (chunks.size() - pos >= layout::kChunkHeaderSize) {
    const auto rest = chunks.subspan(pos);
    if (load_u32(rest, c::kType) == 0) {
      if (!all_zero(rest)) return std::unexpected(Code::kTruncated);
      return {};
    }
    const std::uint64_t padded = layout::round_up(load_u32(rest, c::kLength), c::kPadTo);
    // Compared against what remains after the header, so a length running past the region is
    // kTruncated rather than a read out of range.
    if (padded > rest.size() - layout::kChunkHeaderSize) return std::unexpected(Code::kTruncated);
    if ((load_u8(rest, c::kFlags) & c::kFlagCritical) != 0) {
      return std::unexpected(Code::kUnknownCriticalChunk);
    }
    pos += layout::kChunkHeaderSize + padded;
  }
  if (!all_zero(chunks.subspan(pos))) return std::unexpected(Code::kTruncated);
  return {};
}

// a * b + c in 64 bits, or nullopt when it wraps.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product, sum;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// Without a heap the extent ends with the last committed row. With one, row_cap rows must fit
// before a page-aligned heap and the extent ends with the heap: for stride 64, 10 rows and row_cap
// 100, records end 640 bytes and the reservation 6,400 bytes past records_offset, the lowest
// heap_offset allowed.
std::expected<std::uint64_t, Code> committed_extent(const Superblock& sb, const CommitBlock& cb,
                                                    std::uint64_t file_len) {
  const auto records_end = mul_add(cb.record_count, sb.stride, sb.records_offset);
  if (!records_end) return std::unexpected(Code::kOverflow);
  if (cb.heap_offset == 0) {
    if (file_len < *records_end) return std::unexpected(Code::kTruncated);
    return *records_end;
  }
  if (cb.row_cap < cb.record_count) return std::unexpected(Code::kRecordLen);
  const auto reserved_end = mul_add(cb.row_cap, sb.stride, sb.records_offset);
  if (!reserved_end) return std::unexpected(Code::kOverflow);
  if (cb.heap_offset < *reserved_end) return std::unexpected(Code::kFieldRange);
  if (cb.heap_offset % layout::kPage != 0) return std::unexpected(Code::kAlign);
  const auto heap_end = mul_add(1, cb.heap_offset, cb.heap_len);
  if (!heap_end) return std::unexpected(Code::kOverflow);
  if (file_len < *heap_end) return std::unexpected(Code::kTruncated);
  return *heap_end;
}

}  // namespace

std::expected<std::vector<Field>, Code> validate_schema_region(
    const Superblock& sb, std::span<const std::uint8_t> region) {
  // The count must also fit the region in whole entries; what follows the entries holds chunks.
  if (sb.field_count < 1 || sb.field_count > layout::kMaxFieldCount ||
      std::uint64_t{sb.field_count} * layout::kEntrySize > region.size()) {
    return std::unexpected(Code::kTooManyFields);
  }
  // The CRC covers the whole region, chunks included, and is checked before any entry is decoded.
  if (crc32c(region) != sb.schema_crc) return std::unexpected(Code::kHeaderCksum);
  std::vector<Field> fields;
  fields.reserve(sb.field_count);
  for (std::uint32_t i = 0; i < sb.field_count; ++i) {
    auto field = decode_entry(region.subspan(i * layout::kEntrySize, layout::kEntrySize));
    if (!field) return std::unexpected(field.error());
    fields.push_back(std::move(*field));
  }
  auto valid = validate_schema(fields, sb.stride, sb.record_align_log2 & 0xFF, sb.null_bitmap_len,
                               sb.field_count);
  if (!valid) return std::unexpected(valid.error());
  return fields;
}

namespace {

// The superblock validation uses: the primary when its checksum holds, else the copy when the
// file is long enough to hold it and its checksum holds.
std::optional<std::span<const std::uint8_t>> superblock_in_use(std::span<const std::uint8_t> prefix,
                                                               std::uint64_t file_len,
                                                               bool& from_copy) {
  auto block = prefix.subspan(layout::kSuperblockOffset, layout::kSuperblockSize);
  from_copy = false;
  if (superblock_checksum_ok(block)) return block;
  // A file shorter than kMinSizeForCopy is judged by the primary alone.
  if (file_len < layout::kMinSizeForCopy) return std::nullopt;
  block = prefix.subspan(layout::kSuperblockCopyOffset, layout::kSuperblockSize);
  if (!superblock_checksum_ok(block)) return std::nullopt;
  from_copy = true;
  return block;
}

}  // namespace

// Needs min(file_len, kMinSizeForCopy) bytes, plus, when a superblock checks out and its schema
// region lies within both the file and records_offset, bytes up to the schema's end. On any doubt
// it returns just the blocks, leaving validate_layout to report the fault from them.
std::uint64_t layout_bytes_needed(std::span<const std::uint8_t> head, std::uint64_t file_len) {
  const std::uint64_t blocks = std::min(file_len, layout::kMinSizeForCopy);
  if (file_len <= layout::kMaxTruncatedSize || head.size() < blocks) return blocks;
  bool from_copy;
  const auto block = superblock_in_use(head, file_len, from_copy);
  if (!block) return blocks;
  const Superblock sb = decode_superblock(*block);
  std::uint64_t schema_end;
  if (__builtin_add_overflow(sb.schema_offset, std::uint64_t{sb.schema_len}, &schema_end) ||
      schema_end > std::min(file_len, sb.records_offset)) {
    return blocks;  // refused before the region is read
  }
  return std::max(blocks, schema_end);
}

std::expected<TableLayout, Code> validate_image(std::span<const std::uint8_t> image) {
  return validate_layout(image, image.size());
}

std::expected<TableLayout, Code> validate_layout(std::span<const std::uint8_t> prefix,
                                                 std::uint64_t file_len) {
  // A prefix longer than the file is cut to file_len, so bytes past it never take part.
  if (prefix.size() > file_len) prefix = prefix.first(file_len);
  if (file_len <= layout::kMaxTruncatedSize) return std::unexpected(Code::kTruncated);
  // Too short a prefix is the caller's doing rather than the file's, hence kIo and not kTruncated.
  if (prefix.size() < std::min(file_len, layout::kMinSizeForCopy)) {
    return std::unexpected(Code::kIo);  // the caller read too little
  }
  if (!std::equal(layout::kMagic.begin(), layout::kMagic.end(), prefix.begin())) {
    // Matching the first four magic bytes but not the rest reports kLineEndingMangled instead of
    // kMagic.
    const bool tripwire =
        std::equal(layout::kMagic.begin(), layout::kMagic.begin() + 4, prefix.begin());
    return std::unexpected(tripwire ? Code::kLineEndingMangled : Code::kMagic);
  }

  TableLayout out;
  const auto block = superblock_in_use(prefix, file_len, out.superblock_from_copy);
  if (!block) return std::unexpected(Code::kHeaderCksum);
  const Superblock& sb = out.superblock = decode_superblock(*block);
  if (sb.format_major > layout::kFormatMajor) return std::unexpected(Code::kVersion);
  if (sb.required_features > layout::superblock::kFeatureHeap) {
    return std::unexpected(Code::kUnsupportedFeature);
  }

  // The commit is picked before offsets are checked, so a file with no valid commit reports
  // kNoValidCommit even when its offsets are also bad.
  const auto current = pick_current_commit(prefix);
  if (!current) return std::unexpected(Code::kNoValidCommit);
  out.current = *current;

  if (sb.records_offset < layout::kSuperblockCopyOffset || sb.records_offset % layout::kPage != 0 ||
      sb.schema_offset < layout::kCommitSlotB || sb.schema_offset % layout::kEntrySize != 0) {
    return std::unexpected(Code::kAlign);
  }
  std::uint64_t schema_end;
  if (__builtin_add_overflow(sb.schema_offset, std::uint64_t{sb.schema_len}, &schema_end) ||
      schema_end > std::min<std::uint64_t>(file_len, sb.records_offset)) {
    return std::unexpected(Code::kTruncated);
  }
  if (schema_end > prefix.size()) return std::unexpected(Code::kIo);  // the caller read too little
  const auto region = prefix.subspan(sb.schema_offset, sb.schema_len);
  auto fields = validate_schema_region(sb, region);
  if (!fields) return std::unexpected(fields.error());
  out.fields = std::move(*fields);
  // The chunks begin right after the last entry; validate_schema_region has already checked that
  // field_count entries fit in the region.
  if (auto chunks = check_chunks(region.subspan(sb.field_count * layout::kEntrySize)); !chunks) {
    return std::unexpected(chunks.error());
  }

  auto extent = committed_extent(sb, out.current.block, file_len);
  if (!extent) return std::unexpected(extent.error());
  out.extent = *extent;
  return out;
}

}  // namespace qrm
