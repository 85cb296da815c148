#include "qrm-core/leaf_message.h"

#include <cstring>

namespace qrm {

LeafMessages::LeafMessages(std::span<const Field> fields) : field_count_(fields.size()) {
  prefixes_.reserve(fields.size());
  for (const Field& field : fields) {
    std::string prefix(8, '\0');
    const std::uint64_t len = field.name.size();
    std::memcpy(prefix.data(), &len, 8);
    prefix += field.name;
    prefixes_.push_back(std::move(prefix));
  }
}

void LeafMessages::begin_row() {
  std::uint8_t* out = bytes_.grow(9);
  out[0] = 0x00;
  std::memcpy(out + 1, &field_count_, 8);
}

void LeafMessages::add_null(std::size_t field) {
  const std::string& prefix = prefixes_[field];
  std::uint8_t* out = bytes_.grow(prefix.size() + 9);
  std::memcpy(out, prefix.data(), prefix.size());
  std::memset(out + prefix.size(), 0, 9);
}

std::uint8_t* LeafMessages::add_value_space(std::size_t field, std::size_t size) {
  const std::string& prefix = prefixes_[field];
  std::uint8_t* out = bytes_.grow(prefix.size() + 9 + size);
  std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  *out++ = 1;
  const std::uint64_t len = size;
  std::memcpy(out, &len, 8);
  return out + 8;
}

void LeafMessages::add_value(std::size_t field, std::span<const std::uint8_t> bytes) {
  std::uint8_t* out = add_value_space(field, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
}

std::vector<Digest> LeafMessages::hash_and_clear() {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(ends_.size());
  std::size_t start = 0;
  for (std::size_t end : ends_) {
    spans.emplace_back(bytes_.data() + start, end - start);
    start = end;
  }
  std::vector<Digest> digests = sha256_many(spans);
  bytes_.clear();
  ends_.clear();
  return digests;
}

std::expected<void, Code> add_row_message(LeafMessages& messages, const Table& table,
                                          std::uint64_t row) {
  const auto fields = table.fields();
  messages.begin_row();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto cell = decode_cell(fields[i], table.record(row), table.image(), table.commit());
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

std::expected<LiveLeaves, Code> collect_live_leaves(const Table& table, bool skip_failing_rows) {
  // Bounded batches keep the message buffer small for large tables.
  constexpr std::size_t kBatchRows = 4096;
  LiveLeaves out;
  LeafMessages messages(table.fields());
  auto flush = [&] {
    std::vector<Digest> digests = messages.hash_and_clear();
    out.leaves.insert(out.leaves.end(), digests.begin(), digests.end());
  };
  for (std::uint64_t row = 0; row < table.record_count(); ++row) {
    auto state = check_row(table, row);
    if (!state) {
      if (skip_failing_rows) continue;
      return std::unexpected(state.error());
    }
    if (*state != RowState::kLive) continue;
    if (auto added = add_row_message(messages, table, row); !added) {
      return std::unexpected(added.error());
    }
    out.rows.push_back(row);
    if (messages.rows() == kBatchRows) flush();
  }
  flush();
  return out;
}

}  // namespace qrm
