// What the writers of this process last knew of the tables they wrote (private to the store).
//
// Checking every committed row and hashing every live one makes open_writer cost O(rows), and
// the application opens a writer for every row it appends. So a writer dropped in good health
// leaves its leaf list here (compacted: the roots its appends and digests need, a few digests
// per table), stamped with the superblock and the commit block current on the
// file at that moment and with a fingerprint of the committed bytes, and the next open_writer
// of the same path takes it out again (one writer per file at a time, so an entry is never
// used twice at once). open_writer trusts an entry only as far as the file still agrees with
// it (write_open.cc says how far that is).
//
// Bounded: at most kMaxTables entries and kMaxDigests digests in all; the least recently
// remembered entries go first. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qrm-core/blocks.h"
#include "qrm-core/layout.h"
#include "qrm-core/mero_levels.h"

namespace qrm {

// CRC-32C over the committed bytes a leaf depends on: the records region of rows [0, rows),
// and the heap bytes [0, heap_len) counted from heap_offset (a heap move keeps them). A
// committed row never changes but for its state word, which a tombstone flips in place; the
// fingerprint follows such a flip without reading the region again (CRC-32C is linear), so
// equal fingerprints mean the rows and values are, to CRC strength, the ones that were checked
// with only the state changes accounted for, and their leaves still hold. Computing one reads
// the bytes at CRC speed, a small part of what checking the rows and hashing leaves costs.
struct Fingerprint {
  std::uint64_t rows = 0;
  std::uint64_t heap_len = 0;
  std::uint32_t rows_crc = 0;
  std::uint32_t heap_crc = 0;
  bool operator==(const Fingerprint&) const = default;
};

// `print` carried on to the extents of `to`: the rows and heap bytes past what it covers, read
// from `image` (a file laid out by `sb`). nullopt when `to` covers less than `print` or its
// extents pass the image.
std::optional<Fingerprint> extend_fingerprint(Fingerprint print,
                                              std::span<const std::uint8_t> image,
                                              const Superblock& sb, const CommitBlock& to);

// Brings `print` up to date after the state word of `row` changed from `was` to `now` in place
// (a row it does not cover changes nothing).
void note_state_change(Fingerprint& print, std::uint64_t row, std::uint32_t stride,
                       std::uint16_t was, std::uint16_t now);

struct WriterMemory {
  std::array<std::uint8_t, layout::kSuperblockSize> superblock{};  // as stored at offset 0
  CommitBlock commit;                    // the current commit of the file when remembered
  Fingerprint print;                     // of the rows and heap `commit` names
  std::unique_ptr<MeroLevels> mero;      // the leaves of the committed LIVE rows, compacted
  std::vector<std::uint64_t> leaf_bits;  // bit r (word r / 64, bit r % 64): row r has a leaf
};

// Smaller tables are not remembered: checking them in full costs about what a remembered
// open does, and keeps them under the full check of every row.
inline constexpr std::uint64_t kRememberFromRows = 256;
inline constexpr std::size_t kMaxTables = 16;
inline constexpr std::size_t kMaxDigests = std::size_t{1} << 21;  // 64 MiB of leaves and nodes

// Keeps `memory` for `path`, replacing what was kept for it.
void remember_writer(const std::string& path, WriterMemory memory);
// Takes out what was kept for `path`, if anything.
std::optional<WriterMemory> recall_writer(const std::string& path);
// Drops everything kept, so that the next open_writer of every table checks every row.
void forget_writers();

// How many writers of this process were opened from a remembered leaf list (for tests).
std::uint64_t resumed_writers();
void count_resumed_writer();

}  // namespace qrm
