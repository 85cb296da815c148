// Commits through the two slots, and growth of a table with a heap.
#include <algorithm>

#include "qrm-core/mero.h"
#include "qrm-core/write.h"
#include "qrm-core/write_io.h"

namespace qrm {

std::expected<void, Code> Tallow::write_commit(const CommitBlock& block, const Digest& digest,
                                               std::uint64_t live_leaves) {
  const std::uint64_t slot = commit_slot_for(block.generation);
  const auto trailer = encode_trailer(MeroTrailer{digest, live_leaves});
  const auto encoded = encode_commit_block(block);
  // The block is written last: until it is complete and flushed, readers take the other slot.
  if (auto written = file_->write_at(slot + layout::kTrailerGap, trailer); !written) {
    return std::unexpected(io_failure(written.error()));
  }
  if (auto written = file_->write_at(slot, encoded); !written) {
    return std::unexpected(io_failure(written.error()));
  }
  if (auto synced = file_->sync_data(); !synced) return std::unexpected(io_failure(synced.error()));
  on_file_ = block;
  tombstones_announced_ = false;  // the cleared slot holds this commit now
  return {};
}

std::expected<std::uint64_t, Code> Tallow::commit() {
  if (broken_) return broken_error();
  // After a failed write or flush the file's state is unknown (a failed fdatasync may have
  // dropped dirty pages), so the writer is not trusted again.
  auto fail = [this] {
    broken_ = true;
    return broken_error();
  };
  finish_background();
  if (heap_floating_ && !place_heap()) return fail();
  if (relocation_pending_ && !relocate_heap()) return fail();
  if (!flush_buffers() || !finish_flush()) return fail();
  if (auto synced = file_->sync_data(); !synced) {
    broken_ = true;
    return std::unexpected(io_failure(synced.error()));
  }
  hash_pending_leaves();

  CommitBlock next = state_;
  next.record_count += pending_rows_;
  next.live_count += pending_rows_;
  next.heap_len += pending_heap_;
  next.generation += 1;
  next.commit_flags |= layout::commit::kFlagTrailerValid;
  const std::uint64_t live = mero_->size();
  const Digest digest = mero_digest_of_root(schema_hash_, live, mero_->root(live));
  if (!write_commit(next, digest, live)) return fail();

  state_ = next;
  pending_rows_ = 0;
  pending_heap_ = 0;
  committed_leaves_ = live;
  return state_.generation;
}

std::expected<void, Code> Tallow::grow(std::uint64_t rows) {
  if (broken_) return std::unexpected(Code::kIo);
  if (!has_heap_ || rows <= state_.row_cap) return {};
  std::uint64_t doubled;
  if (__builtin_mul_overflow(state_.row_cap, 2, &doubled)) doubled = UINT64_MAX;
  const std::uint64_t cap = std::max(rows, doubled);
  std::uint64_t rows_end;
  if (__builtin_mul_overflow(cap, std::uint64_t{sb_.stride}, &rows_end) ||
      __builtin_add_overflow(rows_end, sb_.records_offset, &rows_end) ||
      rows_end > UINT64_MAX - layout::kPage) {
    return std::unexpected(Code::kOverflow);
  }
  // Rows that still fit before the heap need no move; otherwise the heap moves once, before
  // the next commit (or earlier, when the records held back for it grow too many). A heap
  // with nothing committed in it need not move through a commit of its own: it floats.
  if (layout::round_up(rows_end, layout::kPage) > state_.heap_offset) {
    if (state_.heap_len != 0) {
      relocation_pending_ = true;
    } else if (!heap_floating_ && !float_heap()) {
      broken_ = true;
      return std::unexpected(Code::kIo);
    }
  }
  state_.row_cap = cap;
  return {};
}

// The last commit names no heap bytes, so the region where the heap lies holds nothing a
// crash could need: the pending values already written there are taken back into memory, and
// records may then be written over them.
std::expected<void, Code> Tallow::float_heap() {
  if (buffered_heap_at_ != 0) {
    ByteBuffer on_file;
    const std::span<std::uint8_t> bytes(on_file.grow(buffered_heap_at_), buffered_heap_at_);
    auto read = file_->read_at(state_.heap_offset, bytes);
    if (!read) return std::unexpected(io_failure(read.error()));
    if (*read != bytes.size()) return std::unexpected(Code::kIo);  // the file lost bytes
    floating_bytes_ += on_file.size();
    floating_heap_.push_back(std::move(on_file));
    buffered_heap_at_ = 0;
  }
  heap_floating_ = true;
  return {};
}

// Writes a floating heap right after the record space of row_cap rows (where a commit may name
// it: the last commit still names the old, empty heap, whose position the file keeps reaching).
std::expected<void, Code> Tallow::place_heap() {
  const std::uint64_t at =
      layout::round_up(sb_.records_offset + state_.row_cap * sb_.stride, layout::kPage);
  floating_heap_.push_back(std::move(heap_buffer_));
  std::uint64_t end = at;
  for (const ByteBuffer& part : floating_heap_) {
    if (part.empty()) continue;
    if (auto written = file_->write_at(end, part.bytes()); !written) {
      return std::unexpected(io_failure(written.error()));
    }
    end += part.size();
  }
  if (end == at && file_len_ < at) {
    const std::uint8_t zero = 0;  // the file reaches the heap however empty it is
    if (auto written = file_->write_at(at - 1, std::span(&zero, 1)); !written) {
      return std::unexpected(io_failure(written.error()));
    }
  }
  file_len_ = std::max(file_len_, end);
  unflushed_bytes_ += end - at;
  state_.heap_offset = at;
  buffered_heap_at_ = end - at;
  heap_buffer_ = std::move(floating_heap_.back());
  heap_buffer_.clear();
  floating_heap_.clear();
  floating_bytes_ = 0;
  heap_floating_ = false;
  return {};
}

// Moves the heap in use (committed and pending bytes) past the grown record space and commits
// that position. Records of the new rows go where the old heap lies, so they are held back
// until a durable commit has stopped naming the old heap: a crash at any point leaves either
// the old commit with its heap intact or the new one with the moved heap. The new heap never
// overlaps the old one, for the same reason. Any failure breaks the writer.
std::expected<void, Code> Tallow::relocate_heap() {
  auto fail = [this]() -> std::expected<void, Code> {
    broken_ = true;
    return std::unexpected(Code::kIo);
  };
  auto fail_with = [this](const platform::OsError& cause) -> std::expected<void, Code> {
    broken_ = true;
    return std::unexpected(io_failure(cause));
  };
  const std::uint64_t old_at = state_.heap_offset;
  const std::uint64_t used = state_.heap_len + pending_heap_;
  std::uint64_t heap_at =
      layout::round_up(sb_.records_offset + state_.row_cap * sb_.stride, layout::kPage);
  if (old_at != 0) heap_at = std::max(heap_at, layout::round_up(old_at + used, layout::kPage));

  // The heap in use: what is in the file, copied a piece at a time (never held whole), then what
  // is still buffered.
  finish_background();
  if (!finish_flush()) return fail();
  // Pre-written zeros only pay off for small commits; a bulk append fills the space anyway.
  if (small_commit_pending() && !extend_to(heap_at + used)) return fail();
  const std::uint64_t on_file = buffered_heap_at_;
  constexpr std::uint64_t kPiece = 1 << 20;
  std::vector<std::uint8_t> piece(std::min(on_file, kPiece));
  for (std::uint64_t done = 0; done < on_file;) {
    const std::span<std::uint8_t> part = std::span(piece).first(std::min(on_file - done, kPiece));
    auto read = file_->read_at(old_at + done, part);
    if (!read) return fail_with(read.error());
    if (*read != part.size()) return fail();  // the file lost bytes
    if (auto written = file_->write_at(heap_at + done, part); !written) {
      return fail_with(written.error());
    }
    done += part.size();
  }
  if (auto written = file_->write_at(heap_at + on_file, heap_buffer_.bytes()); !written) {
    return fail_with(written.error());
  }
  heap_buffer_.clear();
  buffered_heap_at_ = used;
  if (auto synced = file_->sync_data(); !synced) return fail_with(synced.error());
  file_len_ = std::max(file_len_, heap_at + used);

  CommitBlock next = state_;
  next.generation += 1;
  next.heap_offset = heap_at;
  next.commit_flags |= layout::commit::kFlagTrailerValid;
  // Only the committed rows count in this commit; pending rows and their heap bytes (moved
  // along) wait for the next one.
  const Digest digest =
      mero_digest_of_root(schema_hash_, committed_leaves_, mero_->root(committed_leaves_));
  if (!write_commit(next, digest, committed_leaves_)) return fail();
  state_ = next;
  relocation_pending_ = false;
  return {};
}

}  // namespace qrm
