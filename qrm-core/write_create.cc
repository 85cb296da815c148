// Creating a table file, and the writer's constructor.
#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <string>

#include "hashing/crc32c.h"
#include "platform/system.h"
#include "qrm-core/byte_order.h"
#include "qrm-core/record.h"
#include "qrm-core/write.h"
#include "qrm-core/write_io.h"

namespace qrm {
namespace {

std::atomic<std::uint64_t> g_creation_counter{0};

std::uint32_t crc_of_pair(std::uint64_t a, std::uint64_t b) {
  std::array<std::uint8_t, 16> bytes;
  store_u64(bytes, 0, a);
  store_u64(bytes, 8, b);
  return crc32c(bytes);
}

// A version-7 UUID layout: the creation time in milliseconds, then bits mixed from the time,
// the process, a monotonic reading and a per-process creation counter. Only uniqueness
// matters; readers never parse it.
std::array<std::uint8_t, 16> generate_file_id(std::uint64_t created_us) {
  const std::uint64_t c = g_creation_counter.fetch_add(1);
  const std::uint64_t pid = platform::process_id();
  const std::uint32_t m1 = crc_of_pair(created_us, (pid << 32) ^ c);
  const std::uint64_t mono_seconds = static_cast<std::uint64_t>(platform::monotonic_us()) / 1000000;
  const std::uint32_t m2 =
      crc_of_pair(mono_seconds, (c * 0x9E3779B97F4A7C15ull) ^ std::rotl(created_us, 17));
  std::array<std::uint8_t, 16> id{};
  const std::uint64_t ms = created_us / 1000;
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  id[6] = static_cast<std::uint8_t>(0x70 | (m1 >> 28));
  id[7] = static_cast<std::uint8_t>((m1 >> 20) & 0xFF);
  id[8] = static_cast<std::uint8_t>(0x80 | ((m1 >> 14) & 0x3F));
  id[9] = static_cast<std::uint8_t>((m1 >> 6) & 0xFF);
  store_u32(id, 10, m2);
  store_u16(id, 14, static_cast<std::uint16_t>(((m2 >> 16) ^ m1) & 0xFFFF));
  return id;
}

struct Placement {
  std::uint64_t records_offset = 0;
  std::uint64_t heap_offset = 0;
  std::uint64_t row_cap = 0;
  std::uint64_t file_len = 0;
};

std::expected<Placement, Code> place_regions(const SchemaLayout& schema,
                                             std::uint64_t row_capacity) {
  Placement p;
  const std::uint64_t schema_end =
      layout::kCreatedSchemaOffset + layout::kEntrySize * schema.fields.size();
  p.records_offset =
      std::max(layout::kMinRecordsOffset, layout::round_up(schema_end, layout::kPage));
  p.file_len = p.records_offset;
  if (!schema_has_heap(schema.fields)) return p;
  p.row_cap = std::max<std::uint64_t>(row_capacity, 1);
  std::uint64_t rows_bytes, reserved_end;
  if (__builtin_mul_overflow(p.row_cap, std::uint64_t{schema.stride}, &rows_bytes) ||
      __builtin_add_overflow(rows_bytes, p.records_offset + layout::kPage, &reserved_end)) {
    return std::unexpected(Code::kOverflow);
  }
  p.heap_offset = layout::round_up(p.records_offset + rows_bytes, layout::kPage);
  p.file_len = p.heap_offset;
  return p;
}

std::vector<std::uint8_t> build_head_image(const Superblock& sb, const SchemaLayout& schema,
                                           const CommitBlock& first) {
  std::vector<std::uint8_t> image(sb.records_offset, 0);
  std::span<std::uint8_t> bytes(image);
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    encode_entry(schema.fields[i],
                 bytes.subspan(sb.schema_offset + i * layout::kEntrySize, layout::kEntrySize));
  }
  Superblock with_crc = sb;
  with_crc.schema_crc = crc32c(bytes.subspan(sb.schema_offset, sb.schema_len));
  const auto superblock = encode_superblock(with_crc);
  std::copy(superblock.begin(), superblock.end(), image.begin() + layout::kSuperblockOffset);
  std::copy(superblock.begin(), superblock.end(), image.begin() + layout::kSuperblockCopyOffset);
  const auto block = encode_commit_block(first);
  std::copy(block.begin(), block.end(), image.begin() + layout::kCommitSlotA);
  return image;
}

}  // namespace

Tallow::Tallow(std::string path, platform::File file,
               std::span<const std::uint8_t> stored_superblock, std::vector<Field> fields,
               CommitBlock state, std::uint64_t file_len)
    : path_(std::move(path)),
      file_(std::make_unique<platform::File>(std::move(file))),
      sb_(decode_superblock(stored_superblock)),
      fields_(std::move(fields)),
      has_heap_(schema_has_heap(fields_) || state.heap_offset != 0),
      seed_base_(row_seed_base(sb_.identity_tag, sb_.file_id)),
      schema_hash_(schema_hash(fields_)),
      state_(state),
      on_file_(state),
      file_len_(file_len),
      buffered_row_(state.record_count),
      buffered_heap_at_(state.heap_len),
      mero_(std::make_unique<MeroLevels>()),
      pending_leaves_(fields_) {
  std::copy_n(stored_superblock.begin(), stored_sb_.size(), stored_sb_.begin());
}

Tallow::Tallow(Tallow&&) noexcept = default;

Tallow::~Tallow() {
  // A background flush may still be using the file.
  if (flushing_.valid()) flushing_.wait();
  if (hashing_.valid()) hashing_.wait();
  // A writer that cannot be remembered costs the next one the full check, nothing more.
  if (file_ && !broken_) {
    try {
      remember();
    } catch (const std::bad_alloc&) {
    }
  }
}

std::expected<Tallow, Code> create_table(const std::string& path, std::span<const FieldSpec> fields,
                                         std::uint64_t row_capacity,
                                         std::optional<Identity> identity) {
  if (platform::path_exists(path)) {
    return std::unexpected(io_failure(platform::os_error_from(EEXIST)));
  }
  // The file is built under a name of its own and takes its real name only once complete and
  // durable, so a crash during creation never leaves a half-made table at the path (where it
  // would refuse every later open and creation).
  static std::atomic<std::uint64_t> creations{0};
  const std::string building = path + ".creating-" + std::to_string(platform::process_id()) + "-" +
                               std::to_string(creations.fetch_add(1));
  auto file = platform::File::create_writer(building);
  if (!file) return std::unexpected(io_failure(file.error()));
  // From here on a failure removes the half-made file; a failed removal does not hide the
  // first error.
  auto refuse = [&](Code code) -> std::expected<Tallow, Code> {
    (void)platform::remove_durable(building);
    return std::unexpected(code);
  };

  auto schema = layout_fields(fields);
  if (!schema) return refuse(schema.error());
  auto placement = place_regions(*schema, row_capacity);
  if (!placement) return refuse(placement.error());

  Superblock sb;
  sb.required_features = placement->heap_offset != 0 ? layout::superblock::kFeatureHeap : 0;
  sb.records_offset = placement->records_offset;
  sb.stride = schema->stride;
  sb.field_count = static_cast<std::uint32_t>(schema->fields.size());
  sb.null_bitmap_len = schema->null_bitmap_len;
  sb.record_align_log2 = schema->record_align_log2;
  sb.schema_offset = layout::kCreatedSchemaOffset;
  sb.schema_len = static_cast<std::uint32_t>(layout::kEntrySize * schema->fields.size());
  sb.created_us = static_cast<std::uint64_t>(platform::wall_clock_us());
  if (identity) {
    sb.file_id = identity->file_id;
    sb.identity_tag = identity->identity_tag;
  } else {
    sb.file_id = generate_file_id(sb.created_us);
    sb.identity_tag = 1;
  }

  CommitBlock first;
  first.generation = 1;
  first.heap_offset = placement->heap_offset;
  first.row_cap = placement->row_cap;

  const std::vector<std::uint8_t> head = build_head_image(sb, *schema, first);
  if (auto written = file->write_at(0, head); !written) {
    return refuse(io_failure(written.error()));
  }
  // The reserved record space is written as zeros rather than left as a hole, so that the
  // first commits overwrite allocated blocks instead of allocating them.
  if (auto zeroed = write_zeros(*file, head.size(), placement->file_len); !zeroed) {
    return refuse(io_failure(zeroed.error()));
  }
  if (auto synced = file->sync_data(); !synced) return refuse(io_failure(synced.error()));
  // Of two creators racing for one path exactly one takes the name; the other is refused
  // and the existing file is untouched.
  if (auto named = platform::rename_no_replace_durable(building, path); !named) {
    return refuse(io_failure(named.error()));
  }

  // The superblock as stored (with its schema CRC) is what the writer keeps.
  return Tallow(path, std::move(*file),
                std::span<const std::uint8_t>(head).first(layout::kSuperblockSize),
                std::move(schema->fields), first, placement->file_len);
}

}  // namespace qrm
