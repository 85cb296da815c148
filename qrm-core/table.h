// Reading a table: an open table is a validated view of one file, its rows checked and its
// cells read one at a time.
//
// open_table copies the file, up to its committed extent, into memory (the committed rows and
// heap bytes; the room reserved between them reads as zeros), so the handle is a
// snapshot: later commits, tombstones and heap moves by a writer do not change what it reads
// (reopen to see them). A table whose head or committed extent passes kMaxTableBytes is refused
// with kIo (cause EFBIG) before anything is allocated for it, and memory that cannot be had is
// kIo (cause ENOMEM): a sparse file may claim any length at no cost to whoever made it.
// open_mapped maps the file read-only instead; a mapped table sees in-place changes a writer
// makes (tombstones at once, rows and heap values only after a commit it has not yet been
// remapped for), and remap moves it to the file's current size and commit.
//
// Readers take no lock: they never block a writer and are never blocked by one. One Table may
// be read from several threads at once (every reading call is const); remap needs exclusive
// use. Cells returned by read_cell point into the table's image and stay valid as long as the
// Table lives (for a mapped table, until the next successful remap).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "qrm-core/blocks.h"
#include "qrm-core/codes.h"
#include "qrm-core/record.h"
#include "qrm-core/schema.h"
#include "qrm-core/validate.h"
#include "qrm-core/value.h"

namespace qrm {

// The largest table this store reads into memory (open_table) or writes (open_writer, whose heap
// moves copy the heap): 4 GiB, far beyond the tables of the application, which are read whole
// on every request. open_mapped copies nothing and has no such bound.
inline constexpr std::uint64_t kMaxTableBytes = std::uint64_t{4} << 30;

class Table {
 public:
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const Superblock& superblock() const { return layout_.superblock; }
  const CommitBlock& commit() const { return layout_.current.block; }
  // The slot (layout::kCommitSlotA or kCommitSlotB) the current commit was read from.
  std::uint64_t commit_slot() const { return layout_.current.slot; }
  std::span<const Field> fields() const { return layout_.fields; }
  std::uint64_t record_count() const { return commit().record_count; }
  std::uint64_t committed_extent() const { return layout_.extent; }
  bool superblock_from_copy() const { return layout_.superblock_from_copy; }
  bool mapped() const { return file_.is_open(); }
  // The image: the file as read (by open_table, up to the committed extent), or the view.
  std::span<const std::uint8_t> image() const { return bytes_; }
  // The stride bytes of a row; row must be below record_count().
  std::span<const std::uint8_t> record(std::uint64_t row) const {
    return bytes_.subspan(layout_.superblock.records_offset + row * layout_.superblock.stride,
                          layout_.superblock.stride);
  }
  std::uint32_t row_seed_base() const { return seed_base_; }
  // Another handle on the same snapshot (its bytes are shared, never copied), for a snapshot
  // open_table read; nullopt for any other table.
  std::optional<Table> share() const;

 private:
  friend std::expected<Table, Code> open_table(const std::string& path);
  friend std::expected<Table, Code> open_image(std::vector<std::uint8_t> image);
  friend std::expected<Table, Code> open_view(std::span<const std::uint8_t> view);
  friend std::expected<Table, Code> open_mapped(const std::string& path);
  friend std::expected<void, Code> remap(Table& table);
  Table() = default;
  void adopt(TableLayout layout, std::span<const std::uint8_t> bytes);

  TableLayout layout_;
  std::uint32_t seed_base_ = 0;
  std::shared_ptr<const std::uint8_t> read_;  // the snapshot open_table read (never written)
  std::vector<std::uint8_t> owned_;           // the image open_image was given
  platform::File file_;                       // mapped tables only
  platform::Mapping mapping_;
  std::span<const std::uint8_t> bytes_;
};

// Reads the file's head, validates it against the file's length, then reads the rest of the
// committed extent (bytes past it are never part of a commit). kIo when the OS fails;
// otherwise the first failing check of validate_image, the same code validate_image gives on
// the whole file.
[[nodiscard]] std::expected<Table, Code> open_table(const std::string& path);
// Validates an image already in memory (a copy the Table keeps).
[[nodiscard]] std::expected<Table, Code> open_image(std::vector<std::uint8_t> image);
// Validates bytes the Table borrows: the caller keeps them alive and unchanged for as long as
// the Table lives.
[[nodiscard]] std::expected<Table, Code> open_view(std::span<const std::uint8_t> view);
// Maps the file read-only and validates the view. An empty file is kTruncated; a mapping
// failure kIo.
[[nodiscard]] std::expected<Table, Code> open_mapped(const std::string& path);
// Maps a mapped table's file (through the descriptor it already holds) again at its current size
// and validates the new view; only on success is the old view released. On failure the table is
// unchanged and the code returned. A table opened with open_table or open_image is refused with
// kIo.
[[nodiscard]] std::expected<void, Code> remap(Table& table);

// The current commit of a view a writer may be changing: up to 8 attempts to find a valid
// block; kCommitUnstable when none does, kTruncated for a view of 8,255 bytes or fewer.
[[nodiscard]] std::expected<CommitBlock, Code> read_current_commit(
    std::span<const std::uint8_t> view);

// The schema position of the field named exactly `name` (byte for byte), or nullopt.
std::optional<std::size_t> field_position(const Table& table, std::string_view name);

// LIVE or TOMBSTONED; kRowTorn for a row at or past record_count or a torn state word,
// kRowCorrupt for a word outside the registry, kDataCksum for a failing row CRC (unless the
// superblock says row checksums are not verified).
[[nodiscard]] std::expected<RowState, Code> check_row(const Table& table, std::uint64_t row);

// One cell of a committed row (null, fixed bytes or variable bytes). Does not check the row's
// state or checksum (check_row does). kValueRange / kBlobRange for a cell breaking its law or
// bounds; kRowTorn for a row at or past record_count; kFieldRange for a position past the last
// field.
[[nodiscard]] std::expected<Cell, Code> read_cell(const Table& table, std::uint64_t row,
                                                  std::size_t position);

}  // namespace qrm
