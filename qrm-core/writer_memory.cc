/*
 * Keeps a process-wide, mutex-guarded list of WriterMemory entries keyed by path, and maintains
 * the CRC-32C fingerprints those entries carry. remember_writer first drops any entry for the
 * path, then evicts the lowest stamps until both the entry limit and the digest total fit.
 * recall_writer moves the entry out and erases it, so each remembered memory is handed out at most
 * once. extend_fingerprint carries the CRCs over newly committed bytes, and note_state_change
 * patches them for an in-place state word flip without rereading the rows.
 */
#include "qrm-core/writer_memory.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "hashing/crc32c.h"

namespace qrm {
namespace {

struct Kept {
  std::string path;
  // Stamps come from Memories::next_stamp, so the entry with the smallest stamp is the one evicted
  // first.
  std::uint64_t stamp = 0;  // larger: remembered more recently
  std::size_t digests = 0;
  WriterMemory memory;
};

struct Memories {
  std::mutex mutex;
  std::vector<Kept> kept;
  std::uint64_t next_stamp = 0;
  // Running sum of every kept entry's digests, kept equal to that sum under the mutex so eviction
  // can test it without walking the list.
  std::size_t digests = 0;
};

Memories& memories() {
  static Memories* m = new Memories;  // never destroyed: writers may be dropped during exit
  return *m;
}

// An entry without mero leaves counts as zero digests.
std::size_t digests_of(const WriterMemory& memory) {
  return memory.mero ? memory.mero->digests_held() : 0;
}

}  // namespace

std::optional<Fingerprint> extend_fingerprint(Fingerprint print,
                                              std::span<const std::uint8_t> image,
                                              const Superblock& sb, const CommitBlock& to) {
  // A fingerprint can only grow, so a commit that covers fewer rows or heap bytes is refused. A
  // nonempty heap recorded at offset 0 is refused as well.
  if (to.record_count < print.rows || to.heap_len < print.heap_len ||
      (to.heap_offset == 0 && to.heap_len != 0)) {
    return std::nullopt;
  }
  std::uint64_t rows_end;
  std::uint64_t heap_end;
  // Both ends are computed with overflow checks before any subspan is taken. For example,
  // records_offset 4096, stride 64 and 10 rows give rows_end 4736, which must not pass
  // image.size().
  if (__builtin_mul_overflow(to.record_count, std::uint64_t{sb.stride}, &rows_end) ||
      __builtin_add_overflow(rows_end, sb.records_offset, &rows_end) || rows_end > image.size() ||
      __builtin_add_overflow(to.heap_offset, to.heap_len, &heap_end) || heap_end > image.size()) {
    return std::nullopt;
  }
  // Only the rows past those already covered are read, and the CRC is continued from the old
  // value. Going from 8 rows to 10 with stride 64 reads just the 128 bytes of rows 8 and 9.
  const std::uint64_t from = sb.records_offset + print.rows * sb.stride;
  print.rows_crc = crc32c(image.subspan(from, rows_end - from), print.rows_crc);
  // The heap CRC likewise resumes at heap_offset plus the old heap_len, so a heap that moved is
  // still read from its new offset.
  print.heap_crc = crc32c(
      image.subspan(to.heap_offset + print.heap_len, to.heap_len - print.heap_len), print.heap_crc);
  print.rows = to.record_count;
  print.heap_len = to.heap_len;
  return print;
}

void note_state_change(Fingerprint& print, std::uint64_t row, std::uint32_t stride,
                       std::uint16_t was, std::uint16_t now) {
  // Rows past the fingerprint and unchanged words leave it as it is.
  if (row >= print.rows || was == now) return;
  const std::uint16_t flipped = was ^ now;
  // The XOR of the two words is placed in little-endian byte order, and the CRC is patched by the
  // effect of that change alone.
  const std::array<std::uint8_t, 2> delta{static_cast<std::uint8_t>(flipped),
                                          static_cast<std::uint8_t>(flipped >> 8)};
  // Bytes from the end of the state word to the end of the covered rows. With rows 10, row 7,
  // stride 64 and kStateWord 8, this gives 3*64 - 8 - 2 = 182.
  const std::uint64_t after = (print.rows - row) * stride - layout::record::kStateWord - 2;
  print.rows_crc ^= crc32c_change(delta, after);
}

void remember_writer(const std::string& path, WriterMemory memory) {
  // Counted before the lock is taken, since it only reads the caller's memory.
  const std::size_t digests = digests_of(memory);
  Memories& m = memories();
  std::vector<Kept> evicted;  // released outside the lock
  {
    std::lock_guard lock(m.mutex);
    // Any old entry for the path is taken out first, with its digests subtracted, so a replacement
    // never counts twice.
    for (auto it = m.kept.begin(); it != m.kept.end(); ++it) {
      if (it->path != path) continue;
      m.digests -= it->digests;
      evicted.push_back(std::move(*it));
      m.kept.erase(it);
      break;
    }
    // An entry too large on its own is not kept. The path's old entry is already gone, so nothing
    // remains remembered for it.
    if (digests > kMaxDigests) return;
    // Eviction leaves room for one more entry. With 16 entries kept, at least the oldest goes even
    // when digests fit.
    while (!m.kept.empty() && (m.kept.size() >= kMaxTables || m.digests + digests > kMaxDigests)) {
      auto oldest =
          std::min_element(m.kept.begin(), m.kept.end(),
                           [](const Kept& a, const Kept& b) { return a.stamp < b.stamp; });
      m.digests -= oldest->digests;
      evicted.push_back(std::move(*oldest));
      m.kept.erase(oldest);
    }
    m.digests += digests;
    m.kept.push_back(Kept{path, m.next_stamp++, digests, std::move(memory)});
  }
}

std::optional<WriterMemory> recall_writer(const std::string& path) {
  Memories& m = memories();
  std::lock_guard lock(m.mutex);
  for (auto it = m.kept.begin(); it != m.kept.end(); ++it) {
    if (it->path != path) continue;
    // Moved out and erased, so a second recall of the same path returns nullopt.
    WriterMemory memory = std::move(it->memory);
    m.digests -= it->digests;
    m.kept.erase(it);
    return memory;
  }
  return std::nullopt;
}

namespace {
// Kept apart from Memories and its mutex; it only counts.
std::atomic<std::uint64_t> g_resumed{0};
}  // namespace

std::uint64_t resumed_writers() { return g_resumed.load(); }
void count_resumed_writer() { g_resumed.fetch_add(1); }

void forget_writers() {
  std::vector<Kept> dropped;
  Memories& m = memories();
  {
    std::lock_guard lock(m.mutex);
    // Swapping empties the list under the lock, while the entries themselves are destroyed with
    // `dropped` after the lock is released.
    dropped.swap(m.kept);
    m.digests = 0;
  }
}

}  // namespace qrm
