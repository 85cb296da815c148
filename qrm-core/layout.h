// The bytes of a qrm table file, as named constants.
//
// All integers are little-endian; offsets are absolute from the start of the file unless a
// table below says "relative". Every gap is zero bytes. Code reads and writes these layouts
// only through byte_order.h helpers at the offsets named here, never by casting file bytes
// to structs.
//
// File map
//   0x0000  128  superblock (rest of the first 4 KiB zero)
//   0x1000   64  commit block A        0x1040  52  mero trailer A
//   0x2000   64  commit block B        0x2040  52  mero trailer B
//   0x3000  128  superblock copy (byte-identical)
//   schema_offset  schema_len             entries (64 bytes each), then chunks
//   records_offset record_count * stride  records (row i at records_offset + i * stride)
//   heap_offset    heap_len               out-of-line values (only when heap_offset != 0)
//
// Superblock (128 bytes)
//   0  8 magic DB 'Q' 'R' 'M' 0D 0A 1A 0A    64  8 schema_offset
//   8  2 format_major (1)                    72  4 schema_len
//  10  2 format_minor (0, ignored)           76  4 schema_crc (CRC-32C of the schema region)
//  12  4 flags (bit 1: skip row checksums)   80  8 reserved
//  16  8 required_features (bit 0: heap)     88  8 identity_tag (low 32 bits seed row CRCs)
//  24  8 optional_features (ignored)         96 16 file_id (first 4 bytes seed row CRCs)
//  32  8 records_offset                     112  8 created_us
//  40  8 reserved                           120  4 header_crc (CRC-32C of bytes 0..119)
//  48  4 stride                             124  4 header_crc_inv (~header_crc)
//  52  4 field_count
//  56  4 null_bitmap_len
//  60  4 record_align_log2 (low byte read)
//
// Commit block (64 bytes)                   Mero trailer (52 bytes, at block + 64)
//   0  8 generation (0: empty)                0  4 "MERO"
//   8  8 record_count                         4  4 version (1)
//  16  8 live_count                           8 32 mero digest at this commit
//  24  8 reserved_one (1)                    40  8 live count in that digest
//  32  8 heap_len                            48  4 CRC-32C of bytes 0..47
//  40  8 heap_offset (0: no heap)
//  48  8 row_cap
//  56  4 commit_flags (bit 3: trailer valid)
//  60  4 commit_crc (CRC-32C of bytes 0..59)
//
// Schema entry (64 bytes)                   Chunk header (16 bytes; payload padded to 16)
//   0  1 type_tag                             0  4 type (0 ends the list)
//   1  1 reserved (hashed)                    4  4 payload length
//   2  2 field_flags (0: nullable,            8  1 flags (bit 0: CRITICAL)
//        1: must-understand)                  9  7 reserved
//   4  4 offset      8  4 width
//  12  4 declared_len                       Record (stride bytes)
//  16  2 hint                                 0  2 state word
//  18  2 null_bit (0xFFFF: not nullable)      2  2 reserved
//  20  1 scale       21  1 align_log2         4  4 row CRC (seeded, over bytes 8..stride-1)
//  22  1 name_len    23  1 reserved           8  - null bitmap, then cells
//  24 40 name (UTF-8, zero-padded)
//
// Variable-length reference (16-byte cell of TEXT and BYTES)
//   0  4 bits 0-29 length, bit 30 reserved (0), bit 31 out-of-line
//   4 12 inline: the value bytes, rest zero
//        out-of-line: 4..7 first 4 value bytes, 8..15 payload offset relative to heap_offset
//
// Heap blob: 4 payload length, 4 owning field position, payload zero-padded to 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qrm::layout {

inline constexpr std::array<std::uint8_t, 8> kMagic = {0xDB, 'Q', 'R', 'M', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::uint16_t kFormatMajor = 1;

// Fixed positions.
inline constexpr std::uint64_t kSuperblockOffset = 0x0000;
inline constexpr std::uint64_t kCommitSlotA = 0x1000;
inline constexpr std::uint64_t kCommitSlotB = 0x2000;
inline constexpr std::uint64_t kSuperblockCopyOffset = 0x3000;
inline constexpr std::uint64_t kTrailerGap = 64;  // trailer starts this far past its block
inline constexpr std::uint64_t kCreatedSchemaOffset = 0x4000;
inline constexpr std::uint64_t kMinRecordsOffset = 0x5000;  // as created
inline constexpr std::uint64_t kPage = 4096;

// Sizes and bounds the reader checks.
inline constexpr std::size_t kSuperblockSize = 128;
inline constexpr std::size_t kCommitBlockSize = 64;
inline constexpr std::size_t kTrailerSize = 52;
inline constexpr std::size_t kEntrySize = 64;
inline constexpr std::size_t kChunkHeaderSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr std::size_t kReferenceSize = 16;
inline constexpr std::size_t kBlobHeaderSize = 8;
// A file of this many bytes or fewer cannot hold commit block B.
inline constexpr std::uint64_t kMaxTruncatedSize = kCommitSlotB + kCommitBlockSize - 1;  // 8,255
// The superblock copy is consulted only in a file at least this long.
inline constexpr std::uint64_t kMinSizeForCopy = kSuperblockCopyOffset + kSuperblockSize;  // 12,416
// The writer's first read and the least it accepts.
inline constexpr std::size_t kWriterHeadRead = 20480;
inline constexpr std::size_t kWriterMinHead = 16384;
inline constexpr std::uint32_t kMinStride = 16;
inline constexpr std::uint32_t kMaxStride = 0x1000000;
inline constexpr std::uint32_t kMaxFieldCount = 1024;
inline constexpr std::uint32_t kMaxAlignLog2 = 6;
inline constexpr std::uint32_t kMinRecordAlignLog2 = 3;
inline constexpr std::size_t kMaxNameLen = 40;
inline constexpr std::size_t kMaxInlineLen = 12;
inline constexpr std::uint32_t kMaxValueLen = 0x3FFFFFFF;

namespace superblock {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kFormatMajor = 8;
inline constexpr std::size_t kFormatMinor = 10;
inline constexpr std::size_t kFlags = 12;
inline constexpr std::size_t kRequiredFeatures = 16;
inline constexpr std::size_t kOptionalFeatures = 24;
inline constexpr std::size_t kRecordsOffset = 32;
inline constexpr std::size_t kStride = 48;
inline constexpr std::size_t kFieldCount = 52;
inline constexpr std::size_t kNullBitmapLen = 56;
inline constexpr std::size_t kRecordAlignLog2 = 60;
inline constexpr std::size_t kSchemaOffset = 64;
inline constexpr std::size_t kSchemaLen = 72;
inline constexpr std::size_t kSchemaCrc = 76;
inline constexpr std::size_t kIdentityTag = 88;
inline constexpr std::size_t kFileId = 96;
inline constexpr std::size_t kCreatedUs = 112;
inline constexpr std::size_t kHeaderCrc = 120;
inline constexpr std::size_t kHeaderCrcInv = 124;
inline constexpr std::size_t kCrcCovered = 120;  // bytes 0..119
inline constexpr std::uint32_t kFlagSkipRowChecksums = 1u << 1;
inline constexpr std::uint64_t kFeatureHeap = 1u << 0;
static_assert(kHeaderCrcInv + 4 == kSuperblockSize);
static_assert(kFileId + 16 == kCreatedUs);
}  // namespace superblock

namespace commit {
inline constexpr std::size_t kGeneration = 0;
inline constexpr std::size_t kRecordCount = 8;
inline constexpr std::size_t kLiveCount = 16;
inline constexpr std::size_t kReservedOne = 24;
inline constexpr std::size_t kHeapLen = 32;
inline constexpr std::size_t kHeapOffset = 40;
inline constexpr std::size_t kRowCap = 48;
inline constexpr std::size_t kCommitFlags = 56;
inline constexpr std::size_t kCommitCrc = 60;
inline constexpr std::size_t kCrcCovered = 60;
inline constexpr std::uint32_t kFlagTrailerValid = 1u << 3;
static_assert(kCommitCrc + 4 == kCommitBlockSize);
}  // namespace commit

namespace trailer {
inline constexpr std::array<std::uint8_t, 4> kTag = {'M', 'E', 'R', 'O'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kTagAt = 0;
inline constexpr std::size_t kVersionAt = 4;
inline constexpr std::size_t kDigest = 8;
inline constexpr std::size_t kLiveCount = 40;
inline constexpr std::size_t kCrc = 48;
inline constexpr std::size_t kCrcCovered = 48;
static_assert(kCrc + 4 == kTrailerSize);
static_assert(kTrailerGap + kTrailerSize <= kPage);
}  // namespace trailer

namespace entry {
inline constexpr std::size_t kTypeTag = 0;
inline constexpr std::size_t kReserved1 = 1;
inline constexpr std::size_t kFieldFlags = 2;
inline constexpr std::size_t kOffset = 4;
inline constexpr std::size_t kWidth = 8;
inline constexpr std::size_t kDeclaredLen = 12;
inline constexpr std::size_t kHint = 16;
inline constexpr std::size_t kNullBit = 18;
inline constexpr std::size_t kScale = 20;
inline constexpr std::size_t kAlignLog2 = 21;
inline constexpr std::size_t kNameLen = 22;
inline constexpr std::size_t kName = 24;
inline constexpr std::uint16_t kFlagNullable = 1u << 0;
inline constexpr std::uint16_t kFlagMustUnderstand = 1u << 1;
inline constexpr std::uint16_t kNoNullBit = 0xFFFF;
static_assert(kName + kMaxNameLen == kEntrySize);
}  // namespace entry

namespace chunk {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kLength = 4;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::uint8_t kFlagCritical = 1u << 0;
inline constexpr std::uint64_t kPadTo = 16;
}  // namespace chunk

namespace record {
inline constexpr std::size_t kStateWord = 0;
inline constexpr std::size_t kRowCrc = 4;
inline constexpr std::size_t kNullBitmap = 8;
inline constexpr std::size_t kCrcFrom = 8;  // the header is outside the row CRC
}  // namespace record

namespace reference {
inline constexpr std::size_t kLengthWord = 0;
inline constexpr std::size_t kInline = 4;
inline constexpr std::size_t kPrefix = 4;
inline constexpr std::size_t kPayloadOffset = 8;
inline constexpr std::uint32_t kLengthMask = 0x3FFFFFFF;
inline constexpr std::uint32_t kReservedBit = 1u << 30;
inline constexpr std::uint32_t kOutOfLine = 1u << 31;
static_assert(kInline + kMaxInlineLen == kReferenceSize);
static_assert(kPayloadOffset + 8 == kReferenceSize);
}  // namespace reference

namespace blob {
inline constexpr std::size_t kLength = 0;
inline constexpr std::size_t kFieldIndex = 4;
inline constexpr std::uint64_t kPadTo = 8;
}  // namespace blob

// State words: the code in the low byte, code ^ 0x5A in the high byte.
inline constexpr std::uint16_t state_word(std::uint8_t code) {
  return static_cast<std::uint16_t>(code | ((code ^ 0x5A) << 8));
}
inline constexpr std::uint16_t kStateLive = state_word(1);
inline constexpr std::uint16_t kStateTombstoned = state_word(2);
inline constexpr std::uint16_t kStateWriting = state_word(4);
inline constexpr std::uint16_t kStateEmpty = 0x0000;
static_assert(kStateLive == 0x5B01 && kStateTombstoned == 0x5802 && kStateWriting == 0x5E04);

// Both superblocks, both commit slots and the schema fit below the created schema offset.
static_assert(kCommitSlotA + kTrailerGap + kTrailerSize <= kCommitSlotB);
static_assert(kCommitSlotB + kTrailerGap + kTrailerSize <= kSuperblockCopyOffset);
static_assert(kSuperblockCopyOffset + kSuperblockSize <= kCreatedSchemaOffset);
static_assert(kMaxTruncatedSize == 8255 && kMinSizeForCopy == 12416);

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace qrm::layout
