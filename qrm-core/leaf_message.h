// Building mero leaf messages, many at a time (private to the store).
//
// A LeafMessages buffer collects the messages of many rows back to back and hashes them in
// one sha256_many call, which is what makes leaves cheap for bulk appends, writer opens and
// table digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qrm-core/byte_buffer.h"
#include "qrm-core/schema.h"
#include "qrm-core/sha256.h"
#include "qrm-core/table.h"

namespace qrm {

class LeafMessages {
 public:
  explicit LeafMessages(std::span<const Field> fields);

  // Starts the next row's message; then exactly one add_* per field in schema order.
  void begin_row();
  void add_null(std::size_t field);
  void add_value(std::size_t field, std::span<const std::uint8_t> bytes);
  // Reserves `size` bytes for a present value and returns where to write them.
  std::uint8_t* add_value_space(std::size_t field, std::size_t size);
  void end_row() { ends_.push_back(bytes_.size()); }
  // Drops a row begun but not ended.
  void abandon_row() { bytes_.truncate(ends_.empty() ? 0 : ends_.back()); }

  std::size_t rows() const { return ends_.size(); }
  // The digests of the rows ended so far, in order; the buffer is then empty.
  std::vector<Digest> hash_and_clear();

 private:
  std::vector<std::string> prefixes_;  // per field: name length as u64, then the name
  std::uint64_t field_count_;
  ByteBuffer bytes_;
  std::vector<std::size_t> ends_;
};

// Appends the leaf message of a stored row, reading its cells; a cell code on failure (the
// partial message is dropped).
[[nodiscard]] std::expected<void, Code> add_row_message(LeafMessages& messages, const Table& table,
                                                        std::uint64_t row);

// The leaves of a table's LIVE rows in row order, with their row numbers. With
// skip_failing_rows, rows whose check fails are left out like TOMBSTONED ones; otherwise the
// first check error ends the walk. Cell errors always end it.
struct LiveLeaves {
  std::vector<std::uint64_t> rows;
  std::vector<Digest> leaves;
};
[[nodiscard]] std::expected<LiveLeaves, Code> collect_live_leaves(const Table& table,
                                                                  bool skip_failing_rows);

}  // namespace qrm
