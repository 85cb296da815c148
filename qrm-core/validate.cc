#include "qrm-core/validate.h"

#include <algorithm>

#include "qrm-core/byte_order.h"
#include "qrm-core/crc32c.h"

namespace qrm {
namespace {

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
  if (sb.field_count < 1 || sb.field_count > layout::kMaxFieldCount ||
      std::uint64_t{sb.field_count} * layout::kEntrySize > region.size()) {
    return std::unexpected(Code::kTooManyFields);
  }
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

std::expected<TableLayout, Code> validate_image(std::span<const std::uint8_t> image) {
  if (image.size() <= layout::kMaxTruncatedSize) return std::unexpected(Code::kTruncated);
  if (!std::equal(layout::kMagic.begin(), layout::kMagic.end(), image.begin())) {
    const bool tripwire =
        std::equal(layout::kMagic.begin(), layout::kMagic.begin() + 4, image.begin());
    return std::unexpected(tripwire ? Code::kLineEndingMangled : Code::kMagic);
  }

  TableLayout out;
  auto block = image.subspan(layout::kSuperblockOffset, layout::kSuperblockSize);
  if (!superblock_checksum_ok(block)) {
    if (image.size() < layout::kMinSizeForCopy) return std::unexpected(Code::kHeaderCksum);
    block = image.subspan(layout::kSuperblockCopyOffset, layout::kSuperblockSize);
    if (!superblock_checksum_ok(block)) return std::unexpected(Code::kHeaderCksum);
    out.superblock_from_copy = true;
  }
  const Superblock& sb = out.superblock = decode_superblock(block);
  if (sb.format_major > layout::kFormatMajor) return std::unexpected(Code::kVersion);
  if (sb.required_features > layout::superblock::kFeatureHeap) {
    return std::unexpected(Code::kUnsupportedFeature);
  }

  const auto current = pick_current_commit(image);
  if (!current) return std::unexpected(Code::kNoValidCommit);
  out.current = *current;

  if (sb.records_offset < layout::kSuperblockCopyOffset || sb.records_offset % layout::kPage != 0 ||
      sb.schema_offset < layout::kCommitSlotB || sb.schema_offset % layout::kEntrySize != 0) {
    return std::unexpected(Code::kAlign);
  }
  std::uint64_t schema_end;
  if (__builtin_add_overflow(sb.schema_offset, std::uint64_t{sb.schema_len}, &schema_end) ||
      schema_end > std::min<std::uint64_t>(image.size(), sb.records_offset)) {
    return std::unexpected(Code::kTruncated);
  }
  const auto region = image.subspan(sb.schema_offset, sb.schema_len);
  auto fields = validate_schema_region(sb, region);
  if (!fields) return std::unexpected(fields.error());
  out.fields = std::move(*fields);
  if (auto chunks = check_chunks(region.subspan(sb.field_count * layout::kEntrySize)); !chunks) {
    return std::unexpected(chunks.error());
  }

  auto extent = committed_extent(sb, out.current.block, image.size());
  if (!extent) return std::unexpected(extent.error());
  out.extent = *extent;
  return out;
}

}  // namespace qrm
