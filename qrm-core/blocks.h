// The fixed blocks of a table file: superblock, commit block and mero trailer, decoded into
// plain values and encoded back with their checksums. Decoding never judges beyond what is
// stated; the order in which a reader applies the checks lives in validate.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "hashing/sha256.h"
#include "qrm-core/layout.h"

namespace qrm {

struct Superblock {
  std::uint16_t format_major = layout::kFormatMajor;
  std::uint16_t format_minor = 0;
  std::uint32_t flags = 0;
  std::uint64_t required_features = 0;
  std::uint64_t optional_features = 0;
  std::uint64_t records_offset = 0;
  std::uint32_t stride = 0;
  std::uint32_t field_count = 0;
  std::uint32_t null_bitmap_len = 0;
  std::uint32_t record_align_log2 = 0;  // only the low byte is meaningful
  std::uint64_t schema_offset = 0;
  std::uint32_t schema_len = 0;
  std::uint32_t schema_crc = 0;
  std::uint64_t identity_tag = 1;
  std::array<std::uint8_t, 16> file_id{};
  std::uint64_t created_us = 0;

  bool skips_row_checksums() const {
    return (flags & layout::superblock::kFlagSkipRowChecksums) != 0;
  }
};

struct CommitBlock {
  std::uint64_t generation = 0;
  std::uint64_t record_count = 0;
  std::uint64_t live_count = 0;
  std::uint64_t reserved_one = 1;
  std::uint64_t heap_len = 0;
  std::uint64_t heap_offset = 0;
  std::uint64_t row_cap = 0;
  std::uint32_t commit_flags = 0;

  bool trailer_valid() const { return (commit_flags & layout::commit::kFlagTrailerValid) != 0; }
  friend bool operator==(const CommitBlock&, const CommitBlock&) = default;
};

struct MeroTrailer {
  Digest digest{};
  std::uint64_t live_count = 0;
};

// The 128 bytes of a superblock with header_crc and its complement filled in.
std::array<std::uint8_t, layout::kSuperblockSize> encode_superblock(const Superblock& sb);
// True when header_crc matches bytes 0..119 and header_crc_inv is its complement.
bool superblock_checksum_ok(std::span<const std::uint8_t> block);
Superblock decode_superblock(std::span<const std::uint8_t> block);

std::array<std::uint8_t, layout::kCommitBlockSize> encode_commit_block(const CommitBlock& cb);
// The block when it is valid (generation not 0 and commit_crc matching), else nullopt.
std::optional<CommitBlock> decode_commit_block(std::span<const std::uint8_t> block);

std::array<std::uint8_t, layout::kTrailerSize> encode_trailer(const MeroTrailer& trailer);
// The trailer when its tag, version and CRC are right, else nullopt.
std::optional<MeroTrailer> decode_trailer(std::span<const std::uint8_t> bytes);

// The slot a generation is written to: A for odd, B for even.
inline std::uint64_t commit_slot_for(std::uint64_t generation) {
  return generation % 2 == 1 ? layout::kCommitSlotA : layout::kCommitSlotB;
}

struct CurrentCommit {
  CommitBlock block;
  std::uint64_t slot = 0;
};
// Reads both slots of an image at least kMaxTruncatedSize + 1 bytes long and picks the valid
// one with the larger generation, A on a tie; nullopt when neither is valid.
std::optional<CurrentCommit> pick_current_commit(std::span<const std::uint8_t> image);

// The bytes of a file's head that tombstones_settled reads: the superblock and both commit
// slots with their trailers.
inline constexpr std::size_t kSettledHeadBytes =
    layout::kCommitSlotB + layout::kTrailerGap + layout::kTrailerSize;

// Whether every state word of the file whose head this is (at least kSettledHeadBytes) was
// counted by its current commit: the other slot holds the commit before it, or the current
// commit has no rows. A writer clears the slot its next commit overwrites before it changes the
// first state word, and only that commit fills it again, so a reader that finds the same settled
// head bytes again has the same rows, in the same states, as when it last read them.
bool tombstones_settled(std::span<const std::uint8_t> head);

}  // namespace qrm
