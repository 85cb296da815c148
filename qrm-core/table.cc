#include "qrm-core/table.h"

#include <atomic>

#include "qrm-core/byte_order.h"

namespace qrm {

void Table::adopt(TableLayout layout, std::span<const std::uint8_t> bytes) {
  layout_ = std::move(layout);
  bytes_ = bytes;
  seed_base_ = qrm::row_seed_base(layout_.superblock.identity_tag, layout_.superblock.file_id);
}

std::expected<Table, Code> open_table(const std::string& path) {
  auto image = platform::read_file(path);
  if (!image) return std::unexpected(Code::kIo);
  return open_image(std::move(*image));
}

std::expected<Table, Code> open_image(std::vector<std::uint8_t> image) {
  auto layout = validate_image(image);
  if (!layout) return std::unexpected(layout.error());
  Table table;
  table.owned_ = std::move(image);
  table.adopt(std::move(*layout), table.owned_);
  return table;
}

namespace {

struct MappedView {
  platform::Mapping mapping;
  TableLayout layout;
};

// Maps the file at its current size and validates the view.
std::expected<MappedView, Code> map_and_validate(const platform::File& file) {
  auto size = file.size();
  if (!size) return std::unexpected(Code::kIo);
  if (*size == 0) return std::unexpected(Code::kTruncated);
  auto mapping = platform::Mapping::map_read_only(file, *size);
  if (!mapping) return std::unexpected(Code::kIo);
  auto layout = validate_image(mapping->bytes());
  if (!layout) return std::unexpected(layout.error());
  return MappedView{std::move(*mapping), std::move(*layout)};
}

}  // namespace

std::expected<Table, Code> open_mapped(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(Code::kIo);
  auto view = map_and_validate(*file);
  if (!view) return std::unexpected(view.error());
  Table table;
  table.file_ = std::move(*file);
  table.mapping_ = std::move(view->mapping);
  table.adopt(std::move(view->layout), table.mapping_.bytes());
  return table;
}

std::expected<void, Code> remap(Table& table) {
  if (!table.file_.is_open()) return std::unexpected(Code::kIo);
  // The same descriptor serves the new view (it follows the file even if its name moves);
  // the old view is released only once the new one has validated.
  auto view = map_and_validate(table.file_);
  if (!view) return std::unexpected(view.error());
  table.mapping_ = std::move(view->mapping);
  table.adopt(std::move(view->layout), table.mapping_.bytes());
  return {};
}

std::expected<CommitBlock, Code> read_current_commit(std::span<const std::uint8_t> view) {
  if (view.size() <= layout::kMaxTruncatedSize) return std::unexpected(Code::kTruncated);
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt must read the shared bytes afresh, not a value kept from the last one.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (auto current = pick_current_commit(view)) return current->block;
  }
  return std::unexpected(Code::kCommitUnstable);
}

std::optional<std::size_t> field_position(const Table& table, std::string_view name) {
  const auto fields = table.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

std::expected<RowState, Code> check_row(const Table& table, std::uint64_t row) {
  if (row >= table.record_count()) return std::unexpected(Code::kRowTorn);
  return check_record(table.record(row), row_seed(table.row_seed_base(), row),
                      !table.superblock().skips_row_checksums());
}

std::expected<Cell, Code> read_cell(const Table& table, std::uint64_t row, std::size_t position) {
  if (row >= table.record_count()) return std::unexpected(Code::kRowTorn);
  if (position >= table.fields().size()) return std::unexpected(Code::kFieldRange);
  return decode_cell(table.fields()[position], table.record(row), table.image(), table.commit());
}

}  // namespace qrm
