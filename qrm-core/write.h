// Writing a table: the single writer (Tallow), creation, appends, tombstones, growth and the
// two-slot commit.
//
// Exclusion. A Tallow holds its file open with the writer lock: a second create_table or
// open_writer on the same file, in this process or another, fails with kIo while it lives.
// Readers are never blocked. One Tallow is used from one thread at a time; it may be moved
// between threads.
//
// Visibility and durability. Appended rows, heap values and growth become visible to readers
// only when commit() returns (the commit block naming them is the last thing written and
// flushed); a tombstone's state word is visible at once and counted at the next commit. Before
// its first tombstone a writer clears the commit slot the next commit will write (the older
// one: the current commit stays readable), so that a tombstone left uncounted by a writer that
// died is seen by the next one without reading every row.
// Dropping a Tallow closes the file and abandons uncommitted rows beyond the committed extent,
// where readers ignore them and the next writer overwrites them.
//
// Crash safety. Records, heap bytes and state words are flushed before the commit block that
// names them, and a commit overwrites only the older of the two slots, so a crash at any point
// leaves the last completed commit readable with every row it counts intact. Growth that
// moves a heap holding committed values commits the moved heap's position (an extra
// generation) before any record is written over the old heap, and never places the new heap
// over the old one; the move is made once, at the next commit, however many times the table
// grew since. A heap with no committed values (a new table's first load) needs no such
// commit: its values wait in memory and the next commit writes them once, past the grown
// record space.
//
// Failure. Every operating-system failure is kIo. After a failed commit, or a failed flush or
// growth, the writer is broken: every later call returns kIo and the table is reopened for any
// further change (the file still holds its last good commit).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hashing/sha256.h"
#include "platform/file.h"
#include "qrm-core/blocks.h"
#include "qrm-core/byte_buffer.h"
#include "qrm-core/codes.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/leaf_message.h"
#include "qrm-core/mero_levels.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write_helper.h"
#include "qrm-core/writer_memory.h"

namespace qrm {

// A file identity given at creation, so that a copy's rows carry the checksums of the
// original's.
struct Identity {
  std::array<std::uint8_t, 16> file_id{};
  std::uint64_t identity_tag = 1;
};

class Tallow {
 public:
  Tallow(Tallow&&) noexcept;
  Tallow& operator=(Tallow&&) = delete;
  Tallow(const Tallow&) = delete;
  Tallow& operator=(const Tallow&) = delete;
  ~Tallow();

  // Appends one row (one value per field, in schema order) without growing: kCapacity when a
  // table with a heap has used all row_cap rows. kTypeMismatch for a wrong value count or a
  // value whose shape does not fit its field, kNullBit for null in a non-nullable field,
  // kBlobRange for a value longer than 0x3FFFFFFF bytes: these write nothing. Returns the new
  // row number.
  [[nodiscard]] std::expected<std::uint64_t, Code> append(std::span<const Value> values);
  // Makes room for at least `rows` rows in a table with a heap (capacity doubles at least);
  // a no-op for a table without a heap or with room already. When the rows no longer fit
  // before the heap, the heap is moved by the next commit (which then takes two generations).
  // kOverflow when the record space would pass 2^64 bytes.
  [[nodiscard]] std::expected<void, Code> grow(std::uint64_t rows);
  // Marks a committed row TOMBSTONED in place. kRowTorn when the row is not committed.
  [[nodiscard]] std::expected<std::uint64_t, Code> tombstone(std::uint64_t row);
  // Tombstones the one committed live row with this mero leaf (see delete_by_address).
  [[nodiscard]] std::expected<std::uint64_t, Code> delete_by_address(const Digest& address);
  // Makes pending rows, tombstones and growth durable; returns the new generation. kIo on any
  // OS failure, after which the writer is broken and the file holds a complete earlier commit.
  [[nodiscard]] std::expected<std::uint64_t, Code> commit();

  const std::string& path() const { return path_; }
  std::span<const Field> fields() const { return fields_; }
  const Superblock& superblock() const { return sb_; }
  // The state the next commit starts from: the last commit plus tombstones and the grown
  // row_cap since (heap_offset changes only when the commit moves the heap).
  const CommitBlock& state() const { return state_; }
  std::uint64_t pending_rows() const { return pending_rows_; }
  std::uint64_t pending_heap_bytes() const { return pending_heap_; }
  bool has_heap() const { return has_heap_; }
  bool broken() const { return broken_; }

 private:
  friend std::expected<Tallow, Code> create_table(const std::string&, std::span<const FieldSpec>,
                                                  std::uint64_t, std::optional<Identity>);
  friend std::expected<Tallow, Code> open_writer(const std::string&);

  Tallow(std::string path, platform::File file, std::span<const std::uint8_t> stored_superblock,
         std::vector<Field> fields, CommitBlock state, std::uint64_t file_len);

  std::uint64_t record_offset(std::uint64_t row) const {
    return sb_.records_offset + row * sb_.stride;
  }
  // Writes zeros from the end of the file to past `end` (by a step that grows with the file),
  // so that the flushes of the next small commits overwrite blocks the file already has
  // (the commit that first names them flushes the allocation with its rows).
  std::expected<void, Code> extend_to(std::uint64_t end);
  bool small_commit_pending() const;
  std::expected<void, Code> flush_buffers();
  void hash_pending_leaves();
  // Bulk appends hash full batches of leaf messages, and flush what was written so far, on
  // helper threads while the next rows are encoded. At most one job of each kind runs. Every
  // use of the leaf list finishes the hashing job (the writer hashes what the helper has not
  // yet taken rather than wait); every commit and growth finishes the flush job too (a failed
  // flush breaks the writer).
  void start_hashing();
  void start_background();
  void finish_background();
  std::expected<void, Code> finish_flush();
  std::expected<void, Code> write_commit(const CommitBlock& block, const Digest& digest,
                                         std::uint64_t live_leaves);
  std::expected<void, Code> relocate_heap();
  std::expected<void, Code> float_heap();
  std::expected<void, Code> place_heap();
  std::expected<std::uint64_t, Code> broken_error();
  // Clears the slot the next commit writes, once per commit, before a state word changes.
  std::expected<void, Code> announce_tombstones();
  // Leaves the committed part of the leaf list to the next writer of this process.
  void remember();
  // Every leaf again, for a writer resumed from compacted memory (see remember).
  std::expected<void, Code> restore_leaves();
  // Rank and select over the leaf-list bits (one per row, set for rows with a leaf).
  std::uint64_t leaves_before(std::uint64_t row) const;
  std::uint64_t row_of_leaf(std::uint64_t index) const;
  bool has_leaf(std::uint64_t row) const {
    return row / 64 < leaf_bits_.size() && ((leaf_bits_[row / 64] >> (row % 64)) & 1) != 0;
  }
  void set_leaf_bit(std::uint64_t row, bool on);

  std::string path_;
  std::unique_ptr<platform::File> file_;  // not moved with the writer: a job may be using it
  std::array<std::uint8_t, layout::kSuperblockSize> stored_sb_{};
  Superblock sb_;
  std::vector<Field> fields_;
  bool has_heap_ = false;
  std::uint32_t seed_base_ = 0;
  Digest schema_hash_{};
  CommitBlock state_;
  CommitBlock on_file_;  // the block current on the file: the last one read or written
  std::uint64_t pending_rows_ = 0;
  std::uint64_t pending_heap_ = 0;
  bool broken_ = false;
  // Growth needs the heap moved: state_.row_cap already holds the new capacity, state_.heap_offset
  // still the old heap, and appended records stay in memory until relocate_heap has run.
  bool relocation_pending_ = false;
  // Growth needs the heap moved while nothing committed lives in it: its values stay in memory
  // (floating_heap_, heap_buffer_) and records are written where it was, until place_heap
  // writes it once, past the grown record space (at the next commit, or earlier when it grows
  // too large).
  bool heap_floating_ = false;
  // The slot the next commit writes was cleared: a tombstone may be on the file uncounted.
  bool tombstones_announced_ = false;

  // Bytes [0, file_len_) exist in the file; appends extend it ahead of need in large steps so
  // that a commit's flushes only overwrite blocks that are already allocated.
  std::uint64_t file_len_ = 0;

  // Appended records and heap bytes not yet handed to the OS: rows from buffered_row_ on, and
  // heap bytes from heap-relative position buffered_heap_at_ on.
  ByteBuffer record_buffer_;
  std::uint64_t buffered_row_ = 0;
  // Full record buffers held back while a heap move is pending, in row order before
  // record_buffer_.
  std::vector<ByteBuffer> held_records_;
  ByteBuffer heap_buffer_;
  std::uint64_t buffered_heap_at_ = 0;
  // Full buffers of a floating heap, in order before heap_buffer_, and their bytes.
  std::vector<ByteBuffer> floating_heap_;
  std::uint64_t floating_bytes_ = 0;

  // The leaf list: the leaves of rows with a leaf (LIVE rows), in row order, as tree levels
  // (held by pointer: a hashing job appends to it while the writer may be moved);
  // leaf_bits_ marks which rows have one; messages of appended rows wait in pending_leaves_
  // until hashed in a batch.
  std::unique_ptr<MeroLevels> mero_;
  std::vector<std::uint64_t> leaf_bits_;
  LeafMessages pending_leaves_;
  std::uint64_t committed_leaves_ = 0;  // leaves of committed rows (a prefix of mero_)
  // The fingerprint of the rows and heap bytes open_writer checked (empty for a new table):
  // what remember() carries on to the last commit.
  Fingerprint checked_print_;

  std::optional<LeafMessages> spare_leaves_;          // emptied by a job, kept for its capacity
  std::shared_ptr<SharedLeafHashing> hashing_batch_;  // the batch the hashing job works on
  std::uint64_t unflushed_bytes_ = 0;  // written since the last background flush began
  // Declared last, so that they are finished before anything they use is destroyed: the
  // threads that run the jobs (one for hashing, one for flushes, which block), and the jobs.
  std::unique_ptr<WriterHelper> hasher_;
  std::unique_ptr<WriterHelper> flusher_;
  std::future<void> hashing_;
  std::future<std::optional<platform::OsError>> flushing_;  // the flush's failure, if any
};

// Creates a new table and returns its writer. The file must not exist (kIo otherwise, and the
// existing file is untouched); schema codes when the specifications do not lay out. A table
// with a variable-length field reserves `row_capacity` rows (at least 1) before its heap.
// The new file and its name are durable when this returns; on any failure after the file was
// created it is removed again.
[[nodiscard]] std::expected<Tallow, Code> create_table(const std::string& path,
                                                       std::span<const FieldSpec> fields,
                                                       std::uint64_t row_capacity,
                                                       std::optional<Identity> identity = {});

// Opens an existing table for appending: validates the file as a reader does, checks every
// committed row and computes its leaf; the first row or cell error refuses the open. A table
// whose committed extent passes kMaxTableBytes is refused with kIo (cause EFBIG).
//
// Within one process the rows are checked once: a writer dropped in good health leaves its
// leaf list, compacted to the roots appends need, to the next open_writer of the same path
// (tables of 256 rows or more; a tombstone or delete_by_address through that writer first
// derives the leaves again from the committed rows), which
// still validates the file's head and schema in full and then checks every row committed
// since, in full, and the remembered rows only as far as they can have changed:
// - When both commit slots hold consecutive generations (no tombstone waits uncounted) and the
//   current commit's live count is the remembered leaves plus the LIVE rows added since (no
//   commit since counted a tombstone of a remembered row), the remembered rows are not read:
//   the open costs what was added, however large the table.
// - Otherwise it reads the state word of every remembered row (a tombstone made by another
//   writer is taken over; a torn or corrupt word, or a row that came back to life, means the
//   full check), and a CRC-32C fingerprint of the remembered rows and the heap bytes they
//   reach must equal the one taken when they were checked: a row or value damaged or
//   rewritten on disk since (even with a fixed row checksum) sends the open to the full check.
// Either way the result must reproduce the mero digest the current commit's trailer holds,
// else the full check decides. Damage done on disk to remembered rows behind the writers'
// backs is left to readers (every row read is checked) and to full checks.
[[nodiscard]] std::expected<Tallow, Code> open_writer(const std::string& path);

// Makes the next open_writer of every table in this process check every row again.
void forget_checked_tables();

// The append the application uses: grows a table with a heap first when the row would pass
// row_cap, so kCapacity is never returned.
[[nodiscard]] std::expected<std::uint64_t, Code> append_row(Tallow& writer,
                                                            std::span<const Value> values);
[[nodiscard]] inline std::expected<std::uint64_t, Code> tombstone_row(Tallow& writer,
                                                                      std::uint64_t row) {
  return writer.tombstone(row);
}
[[nodiscard]] inline std::expected<std::uint64_t, Code> commit(Tallow& writer) {
  return writer.commit();
}

}  // namespace qrm
