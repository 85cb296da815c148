/*
 * Lays out a row's leaf message as a 0x00 byte and the u64 field count, then, per field, the u64
 * name length and the name, a present byte, and for a value its u64 length and bytes, or for a
 * null a zero length. LeafMessages works out those per-field prefixes once. SharedLeafHashing
 * splits a finished buffer into chunks for several threads. collect_live_leaves fills and flushes
 * a buffer while walking a table.
 */
#include "qrm-core/leaf_message.h"

#include <algorithm>
#include <cstring>

namespace qrm {

LeafMessages::LeafMessages(std::span<const Field> fields) : field_count_(fields.size()) {
  headers_.reserve(fields.size());
  // Nine bytes cover the 0x00 byte and the field count. Each field then adds its larger prefix,
  // present_len + 8: a field named "id" gives 11 + 8, so such a row needs 28 bytes.
  row_room_ = 9;
  for (const Field& field : fields) {
    const std::uint64_t len = field.name.size();
    const auto* name = reinterpret_cast<const std::uint8_t*>(field.name.data());
    Header h;
    h.present_at = static_cast<std::uint32_t>(present_headers_.size());
    h.present_len = static_cast<std::uint32_t>(8 + len + 1);
    h.null_at = static_cast<std::uint32_t>(null_entries_.size());
    h.null_len = static_cast<std::uint32_t>(8 + len + 9);
    for (std::vector<std::uint8_t>* out : {&present_headers_, &null_entries_}) {
      const auto* len_bytes = reinterpret_cast<const std::uint8_t*>(&len);  // little-endian host
      out->insert(out->end(), len_bytes, len_bytes + 8);
      out->insert(out->end(), name, name + len);
    }
    present_headers_.push_back(1);
    null_entries_.insert(null_entries_.end(), 9, 0);
    row_room_ += h.present_len + 8;
    headers_.push_back(h);
  }
}

void LeafMessages::begin_row(std::size_t value_bytes) {
  bytes_.reserve(bytes_.size() + row_room_ + value_bytes);
  std::uint8_t* out = bytes_.grow(9);
  out[0] = 0x00;
  std::memcpy(out + 1, &field_count_, 8);
}

std::vector<std::span<const std::uint8_t>> LeafMessages::messages() const {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(ends_.size());
  std::size_t start = 0;
  // ends_ holds cumulative end offsets, so each message runs from the previous end to its own.
  for (std::size_t end : ends_) {
    spans.emplace_back(bytes_.data() + start, end - start);
    start = end;
  }
  return spans;
}

std::vector<Digest> LeafMessages::hash_and_clear() {
  // The spans are taken before clear() because they point into the buffer being emptied.
  std::vector<Digest> digests = sha256_many(messages());
  clear();
  return digests;
}

// The spans come from the member after the move, so they point into this object's own buffer. 300
// messages make 3 chunks of 128, 128 and 44.
SharedLeafHashing::SharedLeafHashing(LeafMessages messages)
    : messages_(std::move(messages)),
      spans_(messages_.messages()),
      digests_(spans_.size()),
      chunks_((spans_.size() + kChunk - 1) / kChunk) {}

void SharedLeafHashing::help() {
  // Each fetch_add hands out a distinct chunk index, so threads write disjoint ranges of digests_.
  for (std::size_t chunk; (chunk = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
    const std::size_t first = chunk * kChunk;
    const auto part = std::span(spans_).subspan(first, std::min(kChunk, spans_.size() - first));
    const std::vector<Digest> hashed = sha256_many(part);
    std::copy(hashed.begin(), hashed.end(), digests_.begin() + static_cast<std::ptrdiff_t>(first));
    // The acq_rel increment publishes this chunk's digests, and the thread that finishes the last
    // chunk wakes the waiters.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks_) done_.notify_all();
  }
}

void SharedLeafHashing::wait() const {
  // With no messages, chunks_ is 0 and this returns at once.
  for (std::size_t done; (done = done_.load(std::memory_order_acquire)) < chunks_;) {
    done_.wait(done, std::memory_order_acquire);
  }
}

LeafMessages SharedLeafHashing::take_messages() {
  messages_.clear();
  return std::move(messages_);
}

std::expected<void, Code> add_row_message(LeafMessages& messages, const Table& table,
                                          std::uint64_t row) {
  const auto fields = table.fields();
  messages.begin_row();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto cell = decode_cell(fields[i], table.record(row), table.image(), table.commit());
    // Dropping the partial row keeps only ended rows in the buffer.
    if (!cell) {
      messages.abandon_row();
      return std::unexpected(cell.error());
    }
    if (cell->is_null()) {
      messages.add_null(i);
    } else {
      messages.add_value(i, cell->bytes);
    }
  }
  messages.end_row();
  return {};
}

std::expected<LiveLeaves, Code> collect_live_leaves(const Table& table, bool skip_failing_rows,
                                                    std::uint64_t first_row) {
  // Bounded batches keep the message buffer small for large tables.
  constexpr std::size_t kBatchRows = 4096;
  LiveLeaves out;
  LeafMessages messages(table.fields());
  auto flush = [&] {
    std::vector<Digest> digests = messages.hash_and_clear();
    out.leaves.insert(out.leaves.end(), digests.begin(), digests.end());
  };
  for (std::uint64_t row = first_row; row < table.record_count(); ++row) {
    auto state = check_row(table, row);
    if (!state) {
      if (skip_failing_rows) continue;
      return std::unexpected(state.error());
    }
    if (*state != RowState::kLive) continue;
    if (auto added = add_row_message(messages, table, row); !added) {
      return std::unexpected(added.error());
    }
    // A row number is pushed only after its message is added, and flushes append digests in the
    // same order, so rows and leaves stay parallel.
    out.rows.push_back(row);
    if (messages.rows() == kBatchRows) flush();
  }
  flush();
  return out;
}

}  // namespace qrm
