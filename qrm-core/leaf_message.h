// Building mero leaf messages, many at a time (private to the store).
//
// A LeafMessages buffer collects the messages of many rows back to back and hashes them in
// one sha256_many call, which is what makes leaves cheap for bulk appends, writer opens and
// table digests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "hashing/sha256.h"
#include "qrm-core/byte_buffer.h"
#include "qrm-core/schema.h"
#include "qrm-core/small_copy.h"
#include "qrm-core/table.h"

namespace qrm {

class LeafMessages {
 public:
  explicit LeafMessages(std::span<const Field> fields);

  // Starts the next row's message; then exactly one add_* per field in schema order. With the
  // total length of the row's values, the row's room is made once.
  void begin_row(std::size_t value_bytes = 0);
  void add_null(std::size_t field) {
    const Header& h = headers_[field];
    std::uint8_t* out = bytes_.grow(h.null_len);
    copy_small(out, null_entries_.data() + h.null_at, h.null_len);
  }
  void add_value(std::size_t field, std::span<const std::uint8_t> bytes) {
    std::uint8_t* out = add_value_space(field, bytes.size());
    copy_small(out, bytes.data(), bytes.size());
  }
  // Reserves `size` bytes for a present value and returns where to write them.
  std::uint8_t* add_value_space(std::size_t field, std::size_t size) {
    const Header& h = headers_[field];
    std::uint8_t* out = bytes_.grow(h.present_len + 8 + size);
    copy_small(out, present_headers_.data() + h.present_at, h.present_len);
    const std::uint64_t len = size;
    std::memcpy(out + h.present_len, &len, 8);  // little-endian host
    return out + h.present_len + 8;
  }
  void end_row() { ends_.push_back(bytes_.size()); }
  // Drops a row begun but not ended.
  void abandon_row() { bytes_.truncate(ends_.empty() ? 0 : ends_.back()); }

  std::size_t rows() const { return ends_.size(); }
  // The messages of the rows ended so far, in order (valid until the buffer changes).
  std::vector<std::span<const std::uint8_t>> messages() const;
  // Empties the buffer, keeping its room.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // The digests of the rows ended so far, in order; the buffer is then empty.
  std::vector<Digest> hash_and_clear();

 private:
  // Per field, what precedes its value: the name length as u64 and the name, then the present
  // byte 1 (the value length follows); and the whole entry of a null (present 0, length 0).
  struct Header {
    std::uint32_t present_at = 0;
    std::uint32_t present_len = 0;
    std::uint32_t null_at = 0;
    std::uint32_t null_len = 0;
  };
  std::vector<Header> headers_;
  std::vector<std::uint8_t> present_headers_;
  std::vector<std::uint8_t> null_entries_;
  std::size_t row_room_ = 0;  // bytes of a row's message besides its values
  std::uint64_t field_count_;
  ByteBuffer bytes_;
  std::vector<std::size_t> ends_;
};

// A batch of leaf messages hashed by whichever threads call help(): each claims the next chunk
// of messages until none is left, so a thread that would otherwise wait for the batch works on
// it instead. wait() returns once every chunk is hashed. Thread-safe.
class SharedLeafHashing {
 public:
  explicit SharedLeafHashing(LeafMessages messages);
  void help();
  void wait() const;
  // After wait(): the digests in message order, and the emptied buffer for reuse.
  std::span<const Digest> digests() const { return digests_; }
  LeafMessages take_messages();

 private:
  static constexpr std::size_t kChunk = 128;
  LeafMessages messages_;
  std::vector<std::span<const std::uint8_t>> spans_;
  std::vector<Digest> digests_;
  std::size_t chunks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
};

// Appends the leaf message of a stored row, reading its cells; a cell code on failure (the
// partial message is dropped).
[[nodiscard]] std::expected<void, Code> add_row_message(LeafMessages& messages, const Table& table,
                                                        std::uint64_t row);

// The leaves of a table's LIVE rows from first_row on, in row order, with their row numbers.
// With skip_failing_rows, rows whose check fails are left out like TOMBSTONED ones; otherwise
// the first check error ends the walk. Cell errors always end it.
struct LiveLeaves {
  std::vector<std::uint64_t> rows;
  std::vector<Digest> leaves;
};
[[nodiscard]] std::expected<LiveLeaves, Code> collect_live_leaves(const Table& table,
                                                                  bool skip_failing_rows,
                                                                  std::uint64_t first_row = 0);

}  // namespace qrm
