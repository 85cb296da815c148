/*
 * Encoders turn Superblock, CommitBlock and MeroTrailer values into zero-filled, fixed-size
 * little-endian arrays, each with a CRC-32C over a leading covered range, and decoders read them
 * back field by field. The superblock decoder checks nothing, so superblock_checksum_ok is a
 * separate step. Commit blocks and trailers are checked while they are decoded and come back as
 * nullopt when invalid. pick_current_commit and tombstones_settled build on the commit decoder to
 * judge a file's two commit slots.
 */
#include "qrm-core/blocks.h"

#include <algorithm>

#include "hashing/crc32c.h"
#include "qrm-core/byte_order.h"

namespace qrm {

std::array<std::uint8_t, layout::kSuperblockSize> encode_superblock(const Superblock& sb) {
  namespace s = layout::superblock;
  std::array<std::uint8_t, layout::kSuperblockSize> out{};
  std::span<std::uint8_t> b(out);
  std::copy(layout::kMagic.begin(), layout::kMagic.end(), out.begin());
  store_u16(b, s::kFormatMajor, sb.format_major);
  store_u16(b, s::kFormatMinor, sb.format_minor);
  store_u32(b, s::kFlags, sb.flags);
  store_u64(b, s::kRequiredFeatures, sb.required_features);
  store_u64(b, s::kOptionalFeatures, sb.optional_features);
  store_u64(b, s::kRecordsOffset, sb.records_offset);
  store_u32(b, s::kStride, sb.stride);
  store_u32(b, s::kFieldCount, sb.field_count);
  store_u32(b, s::kNullBitmapLen, sb.null_bitmap_len);
  store_u32(b, s::kRecordAlignLog2, sb.record_align_log2);
  store_u64(b, s::kSchemaOffset, sb.schema_offset);
  store_u32(b, s::kSchemaLen, sb.schema_len);
  store_u32(b, s::kSchemaCrc, sb.schema_crc);
  store_u64(b, s::kIdentityTag, sb.identity_tag);
  std::copy(sb.file_id.begin(), sb.file_id.end(), out.begin() + s::kFileId);
  store_u64(b, s::kCreatedUs, sb.created_us);
  // The CRC is computed only after every field above is stored, over the first kCrcCovered bytes.
  // The two CRC words are written afterwards, so they must lie past that range.
  const std::uint32_t crc = crc32c(b.first(s::kCrcCovered));
  store_u32(b, s::kHeaderCrc, crc);
  store_u32(b, s::kHeaderCrcInv, ~crc);
  return out;
}

bool superblock_checksum_ok(std::span<const std::uint8_t> block) {
  namespace s = layout::superblock;
  const std::uint32_t crc = crc32c(block.first(s::kCrcCovered));
  return load_u32(block, s::kHeaderCrc) == crc && load_u32(block, s::kHeaderCrcInv) == ~crc;
}

// Reads every field without checking magic, version or CRC, so any bytes of sufficient length
// decode; callers check superblock_checksum_ok and the rest first.
Superblock decode_superblock(std::span<const std::uint8_t> b) {
  namespace s = layout::superblock;
  Superblock sb;
  sb.format_major = load_u16(b, s::kFormatMajor);
  sb.format_minor = load_u16(b, s::kFormatMinor);
  sb.flags = load_u32(b, s::kFlags);
  sb.required_features = load_u64(b, s::kRequiredFeatures);
  sb.optional_features = load_u64(b, s::kOptionalFeatures);
  sb.records_offset = load_u64(b, s::kRecordsOffset);
  sb.stride = load_u32(b, s::kStride);
  sb.field_count = load_u32(b, s::kFieldCount);
  sb.null_bitmap_len = load_u32(b, s::kNullBitmapLen);
  // Only the low byte of the 32-bit word that encode_superblock stores is read. Little-endian
  // order puts that byte first, so values up to 255 round-trip.
  sb.record_align_log2 = load_u8(b, s::kRecordAlignLog2);
  sb.schema_offset = load_u64(b, s::kSchemaOffset);
  sb.schema_len = load_u32(b, s::kSchemaLen);
  sb.schema_crc = load_u32(b, s::kSchemaCrc);
  sb.identity_tag = load_u64(b, s::kIdentityTag);
  std::copy_n(b.begin() + s::kFileId, sb.file_id.size(), sb.file_id.begin());
  sb.created_us = load_u64(b, s::kCreatedUs);
  return sb;
}

std::array<std::uint8_t, layout::kCommitBlockSize> encode_commit_block(const CommitBlock& cb) {
  namespace c = layout::commit;
  std::array<std::uint8_t, layout::kCommitBlockSize> out{};
  std::span<std::uint8_t> b(out);
  store_u64(b, c::kGeneration, cb.generation);
  store_u64(b, c::kRecordCount, cb.record_count);
  store_u64(b, c::kLiveCount, cb.live_count);
  store_u64(b, c::kReservedOne, cb.reserved_one);
  store_u64(b, c::kHeapLen, cb.heap_len);
  store_u64(b, c::kHeapOffset, cb.heap_offset);
  store_u64(b, c::kRowCap, cb.row_cap);
  store_u32(b, c::kCommitFlags, cb.commit_flags);
  store_u32(b, c::kCommitCrc, crc32c(b.first(c::kCrcCovered)));
  return out;
}

std::optional<CommitBlock> decode_commit_block(std::span<const std::uint8_t> b) {
  namespace c = layout::commit;
  CommitBlock cb;
  cb.generation = load_u64(b, c::kGeneration);
  // Generation 0 marks a slot holding no commit and is refused before any CRC is computed, so a
  // zero-filled slot ends here.
  if (cb.generation == 0) return std::nullopt;
  if (load_u32(b, c::kCommitCrc) != crc32c(b.first(c::kCrcCovered))) return std::nullopt;
  cb.record_count = load_u64(b, c::kRecordCount);
  cb.live_count = load_u64(b, c::kLiveCount);
  cb.reserved_one = load_u64(b, c::kReservedOne);
  cb.heap_len = load_u64(b, c::kHeapLen);
  cb.heap_offset = load_u64(b, c::kHeapOffset);
  cb.row_cap = load_u64(b, c::kRowCap);
  cb.commit_flags = load_u32(b, c::kCommitFlags);
  return cb;
}

std::array<std::uint8_t, layout::kTrailerSize> encode_trailer(const MeroTrailer& trailer) {
  namespace t = layout::trailer;
  std::array<std::uint8_t, layout::kTrailerSize> out{};
  std::span<std::uint8_t> b(out);
  std::copy(t::kTag.begin(), t::kTag.end(), out.begin() + t::kTagAt);
  store_u32(b, t::kVersionAt, t::kVersion);
  std::copy(trailer.digest.begin(), trailer.digest.end(), out.begin() + t::kDigest);
  store_u64(b, t::kLiveCount, trailer.live_count);
  store_u32(b, t::kCrc, crc32c(b.first(t::kCrcCovered)));
  return out;
}

std::optional<MeroTrailer> decode_trailer(std::span<const std::uint8_t> b) {
  namespace t = layout::trailer;
  if (!std::equal(t::kTag.begin(), t::kTag.end(), b.begin() + t::kTagAt) ||
      load_u32(b, t::kVersionAt) != t::kVersion ||
      load_u32(b, t::kCrc) != crc32c(b.first(t::kCrcCovered))) {
    return std::nullopt;
  }
  MeroTrailer trailer;
  std::copy_n(b.begin() + t::kDigest, trailer.digest.size(), trailer.digest.begin());
  trailer.live_count = load_u64(b, t::kLiveCount);
  return trailer;
}

std::optional<CurrentCommit> pick_current_commit(std::span<const std::uint8_t> image) {
  const auto a = decode_commit_block(image.subspan(layout::kCommitSlotA, layout::kCommitBlockSize));
  const auto b = decode_commit_block(image.subspan(layout::kCommitSlotB, layout::kCommitBlockSize));
  // A wins when only it is valid or when its generation is at least B's: A at 7 and B at 6 gives
  // A, an invalid A with B at 6 gives B, and neither valid gives nullopt.
  if (a && (!b || a->generation >= b->generation)) return CurrentCommit{*a, layout::kCommitSlotA};
  if (b) return CurrentCommit{*b, layout::kCommitSlotB};
  return std::nullopt;
}

bool tombstones_settled(std::span<const std::uint8_t> head) {
  // A head too short for both slots and their trailers is never settled, nor is one with no valid
  // commit.
  if (head.size() < kSettledHeadBytes) return false;
  const auto current = pick_current_commit(head);
  if (!current) return false;
  // A commit with no rows has no state words to account for, so it is settled whatever the other
  // slot holds.
  if (current->block.record_count == 0) return true;
  const std::uint64_t generation = current->block.generation;
  // generation + 1 has the other parity, so this is the other slot, the one the next commit
  // overwrites. With generation 7 in A, slot B must decode to 6. If it was cleared for 8, the head
  // is unsettled. A first commit with rows is never settled: its predecessor would be generation
  // 0, which decode_commit_block refuses.
  const auto before =
      decode_commit_block(head.subspan(commit_slot_for(generation + 1), layout::kCommitBlockSize));
  return before && before->generation + 1 == generation;
}

}  // namespace qrm
