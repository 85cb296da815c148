// Opening an existing table for appending.
#include <algorithm>

#include "qrm-core/byte_order.h"
#include "qrm-core/crc32c.h"
#include "qrm-core/table.h"
#include "qrm-core/validate.h"
#include "qrm-core/write.h"

namespace qrm {
namespace {

// The writer's own checks of the file head, before the full reader validation: magic (no
// line-ending tripwire here), primary superblock only, version, features, a valid commit, and
// the schema region read through the writer's handle.
std::expected<void, Code> check_head(const platform::File& file, std::uint64_t file_len) {
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(file_len, layout::kWriterHeadRead));
  auto got = file.read_at(0, head);
  if (!got) return std::unexpected(Code::kIo);
  head.resize(*got);
  if (head.size() < layout::kWriterMinHead) return std::unexpected(Code::kTruncated);
  if (!std::equal(layout::kMagic.begin(), layout::kMagic.end(), head.begin())) {
    return std::unexpected(Code::kMagic);
  }
  const auto block = std::span<const std::uint8_t>(head).first(layout::kSuperblockSize);
  if (!superblock_checksum_ok(block)) return std::unexpected(Code::kHeaderCksum);
  const Superblock sb = decode_superblock(block);
  if (sb.format_major > layout::kFormatMajor) return std::unexpected(Code::kVersion);
  if (sb.required_features > layout::superblock::kFeatureHeap) {
    return std::unexpected(Code::kUnsupportedFeature);
  }
  if (!pick_current_commit(head)) return std::unexpected(Code::kNoValidCommit);

  std::uint64_t schema_end;
  if (__builtin_add_overflow(sb.schema_offset, std::uint64_t{sb.schema_len}, &schema_end) ||
      schema_end > file_len) {
    return std::unexpected(Code::kIo);  // the region cannot be read
  }
  std::vector<std::uint8_t> region(sb.schema_len);
  auto read = file.read_at(sb.schema_offset, region);
  if (!read || *read != region.size()) return std::unexpected(Code::kIo);
  if (crc32c(region) != sb.schema_crc) return std::unexpected(Code::kHeaderCksum);
  if (auto fields = validate_schema_region(sb, region); !fields) {
    return std::unexpected(fields.error());
  }
  return {};
}

}  // namespace

std::expected<Tallow, Code> open_writer(const std::string& path) {
  auto file = platform::File::open_writer(path);
  if (!file) return std::unexpected(Code::kIo);
  auto size = file->size();
  if (!size) return std::unexpected(Code::kIo);
  if (auto head = check_head(*file, *size); !head) return std::unexpected(head.error());

  // The full reader validation, on an image read through the locked handle.
  std::vector<std::uint8_t> image(*size);
  auto read = file->read_at(0, image);
  if (!read) return std::unexpected(Code::kIo);
  image.resize(*read);
  auto table = open_image(std::move(image));
  if (!table) return std::unexpected(table.error());

  auto live = collect_live_leaves(*table, /*skip_failing_rows=*/false);
  if (!live) return std::unexpected(live.error());

  CommitBlock state = table->commit();
  // A tombstone is visible before the commit that counts it; a writer that died in between
  // left live_count one too high, so the count of LIVE rows found here is the one carried on.
  state.live_count = live->rows.size();
  std::vector<Field> fields(table->fields().begin(), table->fields().end());
  Tallow writer(path, std::move(*file), table->superblock(), std::move(fields), state,
                table->image().size());
  writer.mero_.reserve(live->leaves.size());
  writer.mero_.append(live->leaves);
  for (std::uint64_t row : live->rows) writer.set_leaf_bit(row, true);
  writer.committed_leaves_ = live->leaves.size();
  return writer;
}

}  // namespace qrm
