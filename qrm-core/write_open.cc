// Opening an existing table for appending, and what a dropped writer leaves to the next one.
#include <algorithm>
#include <bit>
#include <cstring>

#include "hashing/crc32c.h"
#include "qrm-core/byte_order.h"
#include "qrm-core/mero.h"
#include "qrm-core/table.h"
#include "qrm-core/validate.h"
#include "qrm-core/write.h"
#include "qrm-core/writer_memory.h"

namespace qrm {
namespace {

// The writer's own checks of the file head, before the full reader validation: magic (no
// line-ending tripwire here), primary superblock only, version, features, a valid commit, and
// the schema region.
std::expected<void, Code> check_head(std::span<const std::uint8_t> file) {
  const auto head = file.first(std::min<std::size_t>(file.size(), layout::kWriterHeadRead));
  if (head.size() < layout::kWriterMinHead) return std::unexpected(Code::kTruncated);
  if (!std::equal(layout::kMagic.begin(), layout::kMagic.end(), head.begin())) {
    return std::unexpected(Code::kMagic);
  }
  const auto block = head.first(layout::kSuperblockSize);
  if (!superblock_checksum_ok(block)) return std::unexpected(Code::kHeaderCksum);
  const Superblock sb = decode_superblock(block);
  if (sb.format_major > layout::kFormatMajor) return std::unexpected(Code::kVersion);
  if (sb.required_features > layout::superblock::kFeatureHeap) {
    return std::unexpected(Code::kUnsupportedFeature);
  }
  if (!pick_current_commit(head)) return std::unexpected(Code::kNoValidCommit);

  std::uint64_t schema_end;
  if (__builtin_add_overflow(sb.schema_offset, std::uint64_t{sb.schema_len}, &schema_end) ||
      schema_end > file.size()) {
    return std::unexpected(Code::kIo);  // the region cannot be read
  }
  const auto region = file.subspan(sb.schema_offset, sb.schema_len);
  if (crc32c(region) != sb.schema_crc) return std::unexpected(Code::kHeaderCksum);
  if (auto fields = validate_schema_region(sb, region); !fields) {
    return std::unexpected(fields.error());
  }
  return {};
}

// A writer's leaf list: the tree levels, the rows that have a leaf, and their number.
struct LeafList {
  std::unique_ptr<MeroLevels> mero;
  std::vector<std::uint64_t> bits;
  std::uint64_t live = 0;
  Fingerprint print;  // of the rows and heap the current commit names
};

void set_bit(std::vector<std::uint64_t>& bits, std::uint64_t row) {
  if (row / 64 >= bits.size()) bits.resize(row / 64 + 1, 0);
  bits[row / 64] |= std::uint64_t{1} << (row % 64);
}

// Every committed row checked and every LIVE row's leaf computed: the open the design states.
std::expected<LeafList, Code> check_every_row(const Table& table) {
  auto found = collect_live_leaves(table, /*skip_failing_rows=*/false);
  if (!found) return std::unexpected(found.error());
  auto print = extend_fingerprint({}, table.image(), table.superblock(), table.commit());
  if (!print) return std::unexpected(Code::kTruncated);  // validation has bounded the extents
  LeafList list{std::make_unique<MeroLevels>(), {}, found->leaves.size(), *print};
  list.mero->reserve(found->leaves.size());
  list.mero->append(found->leaves);
  list.bits.assign((table.record_count() + 63) / 64, 0);
  for (std::uint64_t row : found->rows) set_bit(list.bits, row);
  return list;
}

// The leaf list from what this process remembered of the file, checking only what another
// writer can have changed since: state words of the remembered rows (tombstones flip them in
// place) and the rows committed after them. A writer never rewrites a committed row or heap
// value (a moved heap keeps its relative offsets), so a remembered leaf stays the leaf of its
// row for as long as the row is LIVE and its bytes are the ones checked: the fingerprint of
// the remembered rows and heap must be the remembered one, so bytes damaged or rewritten on
// disk since, even with a matching row checksum, send the open to the full check. nullopt
// whenever the file does not plainly continue the remembered state; the full check then
// decides, and reports any row error in row order. The result must reproduce the digest of
// the current commit's trailer, which the last committer computed from its own leaf list: a
// file that is a different history of the same table (a restored copy, say) cannot pass for
// the remembered one.
// The rows committed since the remembered commit, checked in full, when nothing else can have
// changed: no tombstone waits uncounted (tombstones_settled; Tallow::announce_tombstones clears
// the slot the next commit writes before the first state word changes), and the live count the
// current commit holds is the remembered leaves plus the LIVE rows among the new ones, so no commit
// since counted a tombstone of a remembered row (a committed tombstone lowers that count, and
// the rows added since are read here). Rows committed once are never rewritten by a writer,
// so the remembered leaves are the leaves of those rows; the trailer's digest, which the last
// committer computed from its own leaf list, must then equal the root over them and the new
// leaves. The remembered rows are not read again: this open costs what was added since, not
// what the table holds. Bytes rewritten on disk behind the writers' backs are for readers
// (every row read is checked) and for the full check of another process to find. Leaves
// `memory` as it was when it returns nullopt.
std::optional<LeafList> resume_appended(const Table& table, WriterMemory& memory,
                                        const MeroTrailer& trailer) {
  const CommitBlock& now = table.commit();
  const CommitBlock& then = memory.commit;
  if (!tombstones_settled(table.image())) return std::nullopt;
  MeroLevels& mero = *memory.mero;
  const std::size_t remembered = mero.size();
  auto added = collect_live_leaves(table, /*skip_failing_rows=*/false, then.record_count);
  if (!added) return std::nullopt;
  if (trailer.live_count != remembered + added->leaves.size()) return std::nullopt;
  mero.append(added->leaves);
  const std::uint64_t live = mero.size();
  if (mero_digest_of_root(schema_hash(table.fields()), live, mero.root(live)) != trailer.digest) {
    mero.truncate(remembered);
    return std::nullopt;
  }
  auto print = extend_fingerprint(memory.print, table.image(), table.superblock(), now);
  if (!print) {
    mero.truncate(remembered);
    return std::nullopt;
  }
  for (std::uint64_t row : added->rows) set_bit(memory.leaf_bits, row);
  return LeafList{std::move(memory.mero), std::move(memory.leaf_bits), live, *print};
}

std::optional<LeafList> resume_from_memory(const Table& table, WriterMemory memory) {
  const CommitBlock& now = table.commit();
  const CommitBlock& then = memory.commit;
  const auto image = table.image();
  const auto stored_sb = image.first(layout::kSuperblockSize);
  if (!memory.mero || !std::equal(stored_sb.begin(), stored_sb.end(), memory.superblock.begin())) {
    return std::nullopt;
  }
  // Commits only add rows and heap bytes; one generation names one commit.
  if (now.generation < then.generation || now.record_count < then.record_count ||
      now.heap_len < then.heap_len || (now.generation == then.generation && now != then)) {
    return std::nullopt;
  }
  if (!now.trailer_valid()) return std::nullopt;
  if (memory.print.rows != then.record_count || memory.print.heap_len != then.heap_len) {
    return std::nullopt;
  }
  const auto trailer = decode_trailer(
      image.subspan(table.commit_slot() + layout::kTrailerGap, layout::kTrailerSize));
  if (!trailer) return std::nullopt;

  MeroLevels& mero = *memory.mero;
  std::vector<std::uint64_t>& bits = memory.leaf_bits;
  const std::uint64_t words = (then.record_count + 63) / 64;
  bits.resize(std::max<std::uint64_t>(words, (now.record_count + 63) / 64), 0);
  std::uint64_t remembered = 0;
  for (std::uint64_t w = 0; w < words; ++w) remembered += std::popcount(bits[w]);
  if (remembered != mero.size()) return std::nullopt;
  if (auto appended = resume_appended(table, memory, *trailer)) return appended;

  // The state words of the remembered rows, 64 at a time against their bits.
  const Superblock& sb = table.superblock();
  std::vector<std::size_t> erased;  // leaf positions of rows tombstoned since
  std::uint64_t leaves_before = 0;
  for (std::uint64_t w = 0; w < words; ++w) {
    const std::uint64_t first = w * 64;
    const std::uint64_t count = std::min<std::uint64_t>(64, then.record_count - first);
    const std::uint8_t* word_at = image.data() + sb.records_offset + first * sb.stride;
    std::uint64_t live = 0;
    std::uint64_t tombstoned = 0;
    for (std::uint64_t i = 0; i < count; ++i, word_at += sb.stride) {
      std::uint16_t word;
      std::memcpy(&word, word_at + layout::record::kStateWord, 2);  // little-endian host
      live |= std::uint64_t{word == layout::kStateLive} << i;
      tombstoned |= std::uint64_t{word == layout::kStateTombstoned} << i;
    }
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    const std::uint64_t had = bits[w];
    // A torn or corrupt word, or a row that came back to life: not the remembered file.
    if ((live | tombstoned) != all || (live & ~had) != 0) return std::nullopt;
    for (std::uint64_t gone = had & tombstoned; gone != 0; gone &= gone - 1) {
      const std::uint64_t below = (std::uint64_t{1} << std::countr_zero(gone)) - 1;
      erased.push_back(leaves_before + std::popcount(had & below));
      note_state_change(memory.print, first + std::countr_zero(gone), sb.stride, layout::kStateLive,
                        layout::kStateTombstoned);
    }
    leaves_before += std::popcount(had);
    bits[w] = live;
  }
  // The remembered rows and values, as the file holds them now (the heap where it is now),
  // must be the ones checked, tombstones since accounted for.
  CommitBlock remembered_extent = now;
  remembered_extent.record_count = then.record_count;
  remembered_extent.heap_len = then.heap_len;
  if (extend_fingerprint({}, image, sb, remembered_extent) != memory.print) return std::nullopt;
  // Compacted memory holds no leaves to erase: the rows are read again in full.
  if (!erased.empty() && mero.compacted() != 0) return std::nullopt;
  mero.erase(erased);

  auto added = collect_live_leaves(table, /*skip_failing_rows=*/false, then.record_count);
  if (!added) return std::nullopt;
  mero.append(added->leaves);
  for (std::uint64_t row : added->rows) set_bit(bits, row);

  const std::uint64_t live = mero.size();
  if (live != trailer->live_count ||
      mero_digest_of_root(schema_hash(table.fields()), live, mero.root(live)) != trailer->digest) {
    return std::nullopt;
  }
  auto print = extend_fingerprint(memory.print, image, sb, now);
  if (!print) return std::nullopt;
  return LeafList{std::move(memory.mero), std::move(bits), live, *print};
}

}  // namespace

std::expected<Tallow, Code> open_writer(const std::string& path) {
  auto file = platform::File::open_writer(path);
  if (!file) return std::unexpected(io_failure(file.error()));
  auto size = file->size();
  if (!size) return std::unexpected(io_failure(size.error()));
  // The file is read through a view of the locked handle: no other writer changes it while
  // the lock is held, and only the pages the checks touch are read.
  auto view = platform::Mapping::map_read_only(*file, *size);
  if (!view) return std::unexpected(io_failure(view.error()));
  if (auto head = check_head(view->bytes()); !head) return std::unexpected(head.error());
  // The full reader validation of the same bytes.
  auto table = open_view(view->bytes());
  if (!table) return std::unexpected(table.error());
  // The leaf list is sized by the rows, and a heap move copies the heap: neither may be taken
  // from a length no real table has.
  if (table->committed_extent() > kMaxTableBytes) {
    return std::unexpected(io_failure(platform::os_error_from(EFBIG)));
  }

  std::optional<LeafList> list;
  if (auto memory = recall_writer(path)) list = resume_from_memory(*table, std::move(*memory));
  if (list) {
    count_resumed_writer();
  } else {
    auto checked = check_every_row(*table);
    if (!checked) return std::unexpected(checked.error());
    list = std::move(*checked);
  }

  CommitBlock state = table->commit();
  std::vector<Field> fields(table->fields().begin(), table->fields().end());
  Tallow writer(path, std::move(*file), table->image().first(layout::kSuperblockSize),
                std::move(fields), state, table->image().size());
  // A tombstone is visible before the commit that counts it; a writer that died in between
  // left live_count one too high, so the count of LIVE rows found here is the one carried on.
  writer.state_.live_count = list->live;
  writer.mero_ = std::move(list->mero);
  writer.leaf_bits_ = std::move(list->bits);
  writer.committed_leaves_ = list->live;
  writer.checked_print_ = list->print;
  return writer;
}

void Tallow::remember() {
  if (on_file_.record_count < kRememberFromRows) return;
  // The leaves of rows appended since the last commit go with those rows. What is kept is
  // only the roots the next writer's appends and its digest check need: a table's memory costs
  // a few digests however many rows it has; a tombstone later costs a read of the rows.
  mero_->truncate(committed_leaves_);
  mero_->compact();
  leaf_bits_.resize((on_file_.record_count + 63) / 64, 0);
  if (on_file_.record_count % 64 != 0) {
    leaf_bits_.back() &= (std::uint64_t{1} << (on_file_.record_count % 64)) - 1;
  }
  // The rows this writer committed are fingerprinted as the file holds them now, read through
  // the handle whose lock is still held.
  auto size = file_->size();
  if (!size) return;
  auto view = platform::Mapping::map_read_only(*file_, *size);
  if (!view) return;
  auto print = extend_fingerprint(checked_print_, view->bytes(), sb_, on_file_);
  if (!print) return;
  WriterMemory memory{stored_sb_, on_file_, *print, std::move(mero_), std::move(leaf_bits_)};
  remember_writer(path_, std::move(memory));
}

// A writer resumed from compacted memory has the roots of its committed leaves, not the
// leaves; tombstoning needs them, so they are derived again from the committed rows on file
// (read through the locked handle), which must reproduce those roots.
std::expected<void, Code> Tallow::restore_leaves() {
  if (mero_->compacted() == 0) return {};
  finish_background();
  auto size = file_->size();
  if (!size) return std::unexpected(io_failure(size.error()));
  auto view = platform::Mapping::map_read_only(*file_, *size);
  if (!view) return std::unexpected(io_failure(view.error()));
  auto table = open_view(view->bytes());
  if (!table) return std::unexpected(table.error());
  if (table->commit().generation != on_file_.generation) return std::unexpected(Code::kIo);
  auto found = collect_live_leaves(*table, /*skip_failing_rows=*/false);
  if (!found) return std::unexpected(found.error());
  if (found->leaves.size() != committed_leaves_) return std::unexpected(Code::kIo);
  auto full = std::make_unique<MeroLevels>();
  full->reserve(mero_->size());
  full->append(found->leaves);
  if (committed_leaves_ != 0 && full->root(committed_leaves_) != mero_->root(committed_leaves_)) {
    return std::unexpected(Code::kIo);  // the committed rows are not the ones remembered
  }
  // The leaves of rows appended since, which compaction never touched.
  for (std::size_t i = committed_leaves_; i < mero_->size(); ++i) full->append(mero_->leaf(i));
  mero_ = std::move(full);
  return {};
}

void forget_checked_tables() { forget_writers(); }

}  // namespace qrm
