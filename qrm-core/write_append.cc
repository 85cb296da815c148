// Appending rows, tombstoning them, and the writer's buffers.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>

#include "qrm-core/byte_order.h"
#include "qrm-core/mero.h"
#include "qrm-core/record.h"
#include "qrm-core/small_copy.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "qrm-core/write_io.h"

namespace qrm {
namespace {

// Buffered records and heap bytes are handed to the OS once they reach this size.
constexpr std::size_t kBufferLimit = 1 << 20;
// Records held back for a pending heap move make it happen early once they reach this size,
// and so do the values of a floating heap.
constexpr std::size_t kHeldLimit = 64 << 20;
// Leaf messages are hashed in batches of this many rows; the rows left at a commit are shared
// with a helper from this many on.
constexpr std::size_t kLeafBatch = 4096;
constexpr std::size_t kSharedLeafBatch = 512;
// A bulk append flushes in the background once this much has been written since the last
// flush, so that its commit's flush has little left to do.
constexpr std::uint64_t kBackgroundFlush = 4 << 20;
// The file is extended ahead of need by an eighth of its length, within these bounds.
constexpr std::uint64_t kMinExtension = 128 << 10;
constexpr std::uint64_t kMaxExtension = 8 << 20;

std::uint64_t blob_size(std::size_t payload) {
  return layout::kBlobHeaderSize + layout::round_up(payload, layout::blob::kPadTo);
}

// The first failing field decides; nothing is written before every value is known to fit.
std::expected<std::uint64_t, Code> check_values(std::span<const Field> fields,
                                                std::span<const Value> values) {
  if (values.size() != fields.size()) return std::unexpected(Code::kTypeMismatch);
  std::uint64_t heap_bytes = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const Value& v = values[i];
    const bool variable_field = is_variable_type(f.type_tag);
    switch (v.kind()) {
      case Value::Kind::kNull:
        if (!f.nullable()) return std::unexpected(Code::kNullBit);
        break;
      case Value::Kind::kBool:
        if (f.type_tag != tag::kBool) return std::unexpected(Code::kTypeMismatch);
        break;
      case Value::Kind::kNumber32:
      case Value::Kind::kNumber64:
      case Value::Kind::kFixed:
        if (variable_field || v.encoded_size() != f.width) {
          return std::unexpected(Code::kTypeMismatch);
        }
        break;
      case Value::Kind::kVariable:
        if (!variable_field) return std::unexpected(Code::kTypeMismatch);
        if (v.bytes().size() > layout::kMaxValueLen) return std::unexpected(Code::kBlobRange);
        if (v.bytes().size() > layout::kMaxInlineLen) heap_bytes += blob_size(v.bytes().size());
        break;
    }
  }
  return heap_bytes;
}

}  // namespace

std::expected<std::uint64_t, Code> Tallow::broken_error() { return std::unexpected(Code::kIo); }

bool Tallow::small_commit_pending() const {
  // Below this much pending data a commit is small, and its flushes should only overwrite
  // blocks that already exist; above it the commit writes enough that extending the file as
  // the data is written costs nothing worth avoiding.
  constexpr std::uint64_t kSmallCommit = 256 << 10;
  return pending_rows_ * sb_.stride + pending_heap_ < kSmallCommit;
}

std::expected<void, Code> Tallow::extend_to(std::uint64_t end) {
  if (end <= file_len_) return {};
  const std::uint64_t step = std::clamp(file_len_ / 8, kMinExtension, kMaxExtension);
  const std::uint64_t new_len = layout::round_up(std::max(end, file_len_ + step), layout::kPage);
  if (auto zeroed = write_zeros(*file_, file_len_, new_len); !zeroed) {
    return std::unexpected(io_failure(zeroed.error()));
  }
  file_len_ = new_len;
  return {};
}

std::expected<void, Code> Tallow::flush_buffers() {
  if (!relocation_pending_) {
    // Held buffers come first: their rows precede record_buffer_'s.
    held_records_.push_back(std::move(record_buffer_));
    for (ByteBuffer& records : held_records_) {
      if (records.empty()) continue;
      const std::uint64_t at = record_offset(buffered_row_);
      if (auto written = file_->write_at(at, records.bytes()); !written) {
        return std::unexpected(io_failure(written.error()));
      }
      file_len_ = std::max(file_len_, at + records.size());
      unflushed_bytes_ += records.size();
      buffered_row_ += records.size() / sb_.stride;
    }
    record_buffer_ = std::move(held_records_.back());
    record_buffer_.clear();
    held_records_.clear();
  }
  // A floating heap, or one not yet placed, keeps its values here until it is placed.
  if (!heap_buffer_.empty() && state_.heap_offset != 0 && !heap_floating_) {
    const std::uint64_t at = state_.heap_offset + buffered_heap_at_;
    if (auto written = file_->write_at(at, heap_buffer_.bytes()); !written) {
      return std::unexpected(io_failure(written.error()));
    }
    file_len_ = std::max(file_len_, at + heap_buffer_.size());
    unflushed_bytes_ += heap_buffer_.size();
    buffered_heap_at_ += heap_buffer_.size();
    heap_buffer_.clear();
  }
  return {};
}

void Tallow::hash_pending_leaves() {
  if (pending_leaves_.rows() == 0) return;
  // A large remainder is shared with a helper; a few rows are not worth a thread.
  if (pending_leaves_.rows() >= kSharedLeafBatch) {
    start_hashing();
    finish_background();
    return;
  }
  const std::vector<Digest> leaves = pending_leaves_.hash_and_clear();
  mero_->append(leaves);
}

void Tallow::start_hashing() {
  LeafMessages next = spare_leaves_ ? std::move(*spare_leaves_) : LeafMessages(fields_);
  spare_leaves_.reset();
  hashing_batch_ = std::make_shared<SharedLeafHashing>(std::move(pending_leaves_));
  pending_leaves_ = std::move(next);
  // The job owns the leaf list until finish_background: it appends the batch's leaves and
  // hashes the tree nodes they complete, so a commit has only its last rows left to hash.
  if (!hasher_) hasher_ = std::make_unique<WriterHelper>();
  hashing_ = hasher_->run<void>([batch = hashing_batch_, mero = mero_.get()] {
    batch->help();
    batch->wait();
    mero->append(batch->digests());
    mero->build();
  });
}

void Tallow::start_background() {
  start_hashing();
  // A flush of what has been written so far, unless the last one is still running.
  const bool idle = !flushing_.valid() ||
                    flushing_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (unflushed_bytes_ >= kBackgroundFlush && idle && finish_flush()) {
    unflushed_bytes_ = 0;
    if (!flusher_) flusher_ = std::make_unique<WriterHelper>();
    flushing_ = flusher_->run<std::optional<platform::OsError>>(
        [file = file_.get()]() -> std::optional<platform::OsError> {
          auto synced = file->sync_data();
          if (!synced) return synced.error();
          return std::nullopt;
        });
  }
}

void Tallow::finish_background() {
  if (!hashing_.valid()) return;
  hashing_batch_->help();  // rather than wait for the helper, hash what it has not taken yet
  hashing_.get();
  spare_leaves_.emplace(hashing_batch_->take_messages());
  hashing_batch_.reset();
}

std::expected<void, Code> Tallow::finish_flush() {
  if (!flushing_.valid()) return {};
  if (std::optional<platform::OsError> failed = flushing_.get()) {
    broken_ = true;  // written rows may not have reached the disk
    return std::unexpected(io_failure(std::move(*failed)));
  }
  return {};
}

std::expected<std::uint64_t, Code> Tallow::append(std::span<const Value> values) {
  if (broken_) return broken_error();
  auto heap_bytes = check_values(fields_, values);
  if (!heap_bytes) return std::unexpected(heap_bytes.error());
  const std::uint64_t row = state_.record_count + pending_rows_;
  if (has_heap_ && row + 1 > state_.row_cap) return std::unexpected(Code::kCapacity);

  const std::uint64_t heap_at = state_.heap_len + pending_heap_;
  std::uint64_t end;
  if (__builtin_mul_overflow(row + 1, std::uint64_t{sb_.stride}, &end) ||
      __builtin_add_overflow(end, sb_.records_offset, &end)) {
    return std::unexpected(Code::kOverflow);
  }
  if (has_heap_) end = std::max(end, state_.heap_offset + heap_at + *heap_bytes);
  if (small_commit_pending()) {
    if (auto extended = extend_to(end); !extended) return std::unexpected(extended.error());
  }
  const bool records_full = record_buffer_.size() + sb_.stride > kBufferLimit;
  bool heap_full = heap_buffer_.size() + *heap_bytes > kBufferLimit;
  if (heap_full && heap_floating_ &&
      floating_bytes_ + heap_buffer_.size() + *heap_bytes <= kHeldLimit) {
    floating_bytes_ += heap_buffer_.size();
    floating_heap_.push_back(std::move(heap_buffer_));
    heap_buffer_.reserve(kBufferLimit);
    heap_full = false;
  }
  if (records_full && relocation_pending_ && held_records_.size() < kHeldLimit / kBufferLimit) {
    held_records_.push_back(std::move(record_buffer_));
    record_buffer_.reserve(kBufferLimit);
  } else if (records_full || heap_full) {
    // A failure loses rows already reported appended: relocate_heap breaks the writer itself.
    if (relocation_pending_ && records_full && !relocate_heap()) return broken_error();
    if (heap_floating_ && heap_full && !place_heap()) {
      broken_ = true;
      return broken_error();
    }
    if (!flush_buffers()) {
      broken_ = true;
      return broken_error();
    }
  }

  std::span<std::uint8_t> rec(record_buffer_.grow_zeroed(sb_.stride), sb_.stride);
  store_u16(rec, layout::record::kStateWord, layout::kStateLive);
  std::uint64_t blob_at = heap_at;
  pending_leaves_.begin_row();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    const Value& v = values[i];
    if (v.is_null()) {
      pending_leaves_.add_null(i);
      continue;
    }
    if (f.nullable()) {
      rec[layout::record::kNullBitmap + f.null_bit / 8] |=
          static_cast<std::uint8_t>(1u << (f.null_bit % 8));
    }
    std::uint8_t* cell = rec.data() + f.offset;
    if (v.kind() != Value::Kind::kVariable) {
      // Value::encode, with the fixed bytes copied inline (check_values matched the widths).
      const std::uint64_t number = v.number();
      switch (v.kind()) {
        case Value::Kind::kBool:
          cell[0] = static_cast<std::uint8_t>(number);
          break;
        case Value::Kind::kNumber32:
          std::memcpy(cell, &number, 4);  // little-endian host
          break;
        case Value::Kind::kNumber64:
          std::memcpy(cell, &number, 8);
          break;
        default:
          copy_small(cell, v.bytes().data(), f.width);
          break;
      }
      pending_leaves_.add_value(i, std::span<const std::uint8_t>(cell, f.width));
      continue;
    }
    const auto bytes = v.bytes();
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::span<std::uint8_t> ref(cell, layout::kReferenceSize);
    if (bytes.size() <= layout::kMaxInlineLen) {
      store_u32(ref, layout::reference::kLengthWord, length);
      copy_small(cell + layout::reference::kInline, bytes.data(), length);
    } else {
      const std::uint64_t size = blob_size(bytes.size());
      std::span<std::uint8_t> out(heap_buffer_.grow(size), size);
      std::memset(out.data() + size - 8, 0, 8);  // the payload's padding
      store_u32(out, layout::blob::kLength, length);
      store_u32(out, layout::blob::kFieldIndex, static_cast<std::uint32_t>(i));
      copy_small(out.data() + layout::kBlobHeaderSize, bytes.data(), bytes.size());
      store_u32(ref, layout::reference::kLengthWord, length | layout::reference::kOutOfLine);
      std::memcpy(cell + layout::reference::kPrefix, bytes.data(), 4);
      store_u64(ref, layout::reference::kPayloadOffset, blob_at + layout::kBlobHeaderSize);
      blob_at += blob_size(bytes.size());
    }
    pending_leaves_.add_value(i, bytes);
  }
  pending_leaves_.end_row();
  store_u32(rec, layout::record::kRowCrc, row_crc(rec, row_seed(seed_base_, row)));

  ++pending_rows_;
  pending_heap_ += *heap_bytes;
  set_leaf_bit(row, true);
  if (pending_leaves_.rows() >= kLeafBatch) {
    finish_background();
    start_background();
  }
  return row;
}

std::expected<std::uint64_t, Code> append_row(Tallow& writer, std::span<const Value> values) {
  const std::uint64_t rows = writer.state().record_count + writer.pending_rows() + 1;
  if (writer.has_heap() && rows > writer.state().row_cap) {
    if (auto grown = writer.grow(rows); !grown) return std::unexpected(grown.error());
  }
  return writer.append(values);
}

std::expected<std::uint64_t, Code> Tallow::tombstone(std::uint64_t row) {
  if (broken_) return broken_error();
  if (row >= state_.record_count) return std::unexpected(Code::kRowTorn);
  if (auto restored = restore_leaves(); !restored) return std::unexpected(restored.error());
  finish_background();
  std::array<std::uint8_t, 2> word;
  auto read = file_->read_at(record_offset(row) + layout::record::kStateWord, word);
  if (!read) return std::unexpected(io_failure(read.error()));
  if (*read != word.size()) return std::unexpected(Code::kIo);  // the file lost the row
  const std::uint16_t old = load_u16(word, 0);
  if (auto announced = announce_tombstones(); !announced) return std::unexpected(announced.error());
  store_u16(word, 0, layout::kStateTombstoned);
  if (auto written = file_->write_at(record_offset(row) + layout::record::kStateWord, word);
      !written) {
    return std::unexpected(io_failure(written.error()));
  }
  note_state_change(checked_print_, row, sb_.stride, old, layout::kStateTombstoned);
  if (old != layout::kStateTombstoned && state_.live_count > 0) --state_.live_count;
  if (has_leaf(row)) {
    mero_->erase(leaves_before(row));
    set_leaf_bit(row, false);
    --committed_leaves_;
  }
  return row;
}

// The slot the next commit overwrites is cleared before the first state word changes, and the
// commit writes it again: until then the file itself says that a tombstone may be waiting for
// its commit. A writer that dies in between leaves it so, and the next writer of any process
// looks at every state word (open_writer); with both slots holding consecutive commits, every
// tombstone on the file is one a commit has counted.
std::expected<void, Code> Tallow::announce_tombstones() {
  if (tombstones_announced_) return {};
  const std::array<std::uint8_t, layout::kCommitBlockSize> cleared{};
  if (auto written = file_->write_at(commit_slot_for(state_.generation + 1), cleared); !written) {
    return std::unexpected(io_failure(written.error()));
  }
  tombstones_announced_ = true;
  return {};
}

std::expected<std::uint64_t, Code> Tallow::delete_by_address(const Digest& address) {
  if (broken_) return broken_error();
  if (auto restored = restore_leaves(); !restored) return std::unexpected(restored.error());
  finish_background();
  const auto leaves = mero_->leaves().first(committed_leaves_);
  const auto first = std::find(leaves.begin(), leaves.end(), address);
  if (first == leaves.end()) return std::unexpected(Code::kNoSuchAddress);
  if (std::find(first + 1, leaves.end(), address) != leaves.end()) {
    return std::unexpected(Code::kAmbiguousAddress);
  }
  return tombstone(row_of_leaf(static_cast<std::uint64_t>(first - leaves.begin())));
}

std::expected<std::uint64_t, Code> delete_by_address(Tallow& writer, const Digest& address) {
  return writer.delete_by_address(address);
}

void Tallow::set_leaf_bit(std::uint64_t row, bool on) {
  const std::uint64_t word = row / 64;
  if (word >= leaf_bits_.size()) leaf_bits_.resize(word + 1 + leaf_bits_.size() / 2, 0);
  const std::uint64_t mask = std::uint64_t{1} << (row % 64);
  leaf_bits_[word] = on ? (leaf_bits_[word] | mask) : (leaf_bits_[word] & ~mask);
}

std::uint64_t Tallow::leaves_before(std::uint64_t row) const {
  std::uint64_t count = 0;
  const std::uint64_t word = row / 64;
  for (std::uint64_t w = 0; w < word && w < leaf_bits_.size(); ++w) {
    count += std::popcount(leaf_bits_[w]);
  }
  if (word < leaf_bits_.size()) {
    count += std::popcount(leaf_bits_[word] & ((std::uint64_t{1} << (row % 64)) - 1));
  }
  return count;
}

std::uint64_t Tallow::row_of_leaf(std::uint64_t index) const {
  for (std::uint64_t w = 0; w < leaf_bits_.size(); ++w) {
    std::uint64_t bits = leaf_bits_[w];
    const auto count = static_cast<std::uint64_t>(std::popcount(bits));
    if (index >= count) {
      index -= count;
      continue;
    }
    for (; index > 0; --index) bits &= bits - 1;  // drop the lowest set bits
    return w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
  }
  return UINT64_MAX;  // unreachable: index is below the number of set bits
}

}  // namespace qrm
