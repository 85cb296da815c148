#include "qrm-core/table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qrm-core/byte_order.h"
#include "qrm-core/io_cause.h"

namespace qrm {
namespace {

Code too_large() { return io_failure(platform::os_error_from(EFBIG)); }
Code out_of_memory() { return io_failure(platform::os_error_from(ENOMEM)); }

bool resize_head(std::vector<std::uint8_t>& head, std::uint64_t size) {
  try {
    head.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void Table::adopt(TableLayout layout, std::span<const std::uint8_t> bytes) {
  layout_ = std::move(layout);
  bytes_ = bytes;
  seed_base_ = qrm::row_seed_base(layout_.superblock.identity_tag, layout_.superblock.file_id);
}

std::optional<Table> Table::share() const {
  if (!read_) return std::nullopt;
  Table other;
  other.read_ = read_;
  other.layout_ = layout_;
  other.seed_base_ = seed_base_;
  other.bytes_ = bytes_;
  return other;
}

std::expected<Table, Code> open_table(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(io_failure(file.error()));
  auto size = file->size();
  if (!size) return std::unexpected(io_failure(size.error()));
  // The head first: it decides how much of the file is committed. Whatever is read before the
  // extent is known stays in the head buffer and is copied once into the snapshot.
  constexpr std::uint64_t kHeadRead = 16
                                      << 10;  // the blocks and a schema region; rows start past it
  std::vector<std::uint8_t> head(std::min(*size, kHeadRead));
  auto got = file->read_at(0, head);
  if (!got) return std::unexpected(io_failure(got.error()));
  // A file that shrank since its length was taken is judged by what it still holds.
  if (*got != head.size()) {
    head.resize(*got);
    return open_image(std::move(head));
  }
  // The length is taken again after the head is read. A writer extends the file before it
  // writes the commit block that names the new extent, and the store never shrinks a file, so a
  // length taken after the commit block was read covers everything that block names. (The
  // length taken before may not: a commit landing between the two reads would look truncated.)
  auto size_after = file->size();
  if (!size_after) return std::unexpected(Code::kIo);
  const std::uint64_t file_len = std::max(*size, *size_after);
  if (const std::uint64_t needed = layout_bytes_needed(head, file_len); needed > head.size()) {
    if (needed > kMaxTableBytes) return std::unexpected(too_large());
    const std::size_t had = head.size();
    if (!resize_head(head, needed)) return std::unexpected(out_of_memory());
    auto more = file->read_at(had, std::span(head).subspan(had));
    if (!more) return std::unexpected(io_failure(more.error()));
    if (*more != needed - had) {
      head.resize(had + *more);
      return open_image(std::move(head));
    }
  }
  auto layout = validate_layout(head, file_len);
  if (!layout) return std::unexpected(layout.error());

  // The snapshot: the committed extent. Only the rows committed and the heap bytes in use are
  // read; the room reserved between them (most of a young table with a heap) is zeroed rather
  // than read. Nothing else is zeroed first: the reads overwrite it.
  const std::uint64_t extent = std::max<std::uint64_t>(layout->extent, head.size());
  if (extent > kMaxTableBytes) return std::unexpected(too_large());
  std::unique_ptr<std::uint8_t, void (*)(void*)> bytes(
      static_cast<std::uint8_t*>(std::malloc(extent)), std::free);
  if (!bytes) return std::unexpected(out_of_memory());
  std::copy(head.begin(), head.end(), bytes.get());
  const CommitBlock& commit = layout->current.block;
  const Superblock& sb = layout->superblock;
  // Validation has bounded both: records end <= heap offset <= heap end = extent.
  const std::uint64_t records_end = sb.records_offset + commit.record_count * sb.stride;
  const std::uint64_t heap_at = commit.heap_offset == 0 ? extent : commit.heap_offset;
  struct Range {
    std::uint64_t from, to;
  };
  const Range ranges[] = {{head.size(), std::min(records_end, extent)},
                          {std::max<std::uint64_t>(heap_at, head.size()), extent}};
  const Range gap{std::max<std::uint64_t>(ranges[0].to, head.size()), ranges[1].from};
  if (gap.from < gap.to) std::memset(bytes.get() + gap.from, 0, gap.to - gap.from);
  for (const Range& range : ranges) {
    if (range.from >= range.to) continue;
    const std::span<std::uint8_t> part(bytes.get() + range.from, range.to - range.from);
    auto read = file->read_at(range.from, part);
    if (!read) return std::unexpected(io_failure(read.error()));
    if (*read != part.size()) {  // the file lost bytes since its length was taken
      return open_image(std::vector<std::uint8_t>(bytes.get(), bytes.get() + range.from + *read));
    }
  }
  Table table;
  table.read_ = std::shared_ptr<const std::uint8_t>(std::move(bytes));
  table.adopt(std::move(*layout), std::span<const std::uint8_t>(table.read_.get(), extent));
  return table;
}

std::expected<Table, Code> open_image(std::vector<std::uint8_t> image) {
  auto layout = validate_image(image);
  if (!layout) return std::unexpected(layout.error());
  Table table;
  table.owned_ = std::move(image);
  table.adopt(std::move(*layout), table.owned_);
  return table;
}

std::expected<Table, Code> open_view(std::span<const std::uint8_t> view) {
  auto layout = validate_image(view);
  if (!layout) return std::unexpected(layout.error());
  Table table;
  table.adopt(std::move(*layout), view);
  return table;
}

namespace {

struct MappedView {
  platform::Mapping mapping;
  TableLayout layout;
};

// Maps the file at its current size and validates the view. A writer may extend the file and
// commit between the length being taken and the commit block being read; the view then looks
// truncated, so while the file has grown past the view it is mapped again at the new length
// (a few times at most: the store never shrinks a file, and each retry sees a longer one).
std::expected<MappedView, Code> map_and_validate(const platform::File& file) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto size = file.size();
    if (!size) return std::unexpected(io_failure(size.error()));
    if (*size == 0) return std::unexpected(Code::kTruncated);
    auto mapping = platform::Mapping::map_read_only(file, *size);
    if (!mapping) return std::unexpected(io_failure(mapping.error()));
    auto layout = validate_image(mapping->bytes());
    if (layout) return MappedView{std::move(*mapping), std::move(*layout)};
    if (layout.error() != Code::kTruncated || attempt == kAttempts) {
      return std::unexpected(layout.error());
    }
    auto now = file.size();
    if (!now) return std::unexpected(io_failure(now.error()));
    if (*now <= *size) return std::unexpected(layout.error());
  }
}

}  // namespace

std::expected<Table, Code> open_mapped(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(io_failure(file.error()));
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
