#include "qrm-core/writer_memory.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace qrm {
namespace {

struct Kept {
  std::string path;
  std::uint64_t stamp = 0;  // larger: remembered more recently
  std::size_t digests = 0;
  WriterMemory memory;
};

struct Memories {
  std::mutex mutex;
  std::vector<Kept> kept;
  std::uint64_t next_stamp = 0;
  std::size_t digests = 0;
};

Memories& memories() {
  static Memories* m = new Memories;  // never destroyed: writers may be dropped during exit
  return *m;
}

std::size_t digests_of(const WriterMemory& memory) {
  return memory.mero ? memory.mero->digests_held() : 0;
}

}  // namespace

void remember_writer(const std::string& path, WriterMemory memory) {
  const std::size_t digests = digests_of(memory);
  Memories& m = memories();
  std::vector<Kept> evicted;  // released outside the lock
  {
    std::lock_guard lock(m.mutex);
    for (auto it = m.kept.begin(); it != m.kept.end(); ++it) {
      if (it->path != path) continue;
      m.digests -= it->digests;
      evicted.push_back(std::move(*it));
      m.kept.erase(it);
      break;
    }
    if (digests > kMaxDigests) return;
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
    WriterMemory memory = std::move(it->memory);
    m.digests -= it->digests;
    m.kept.erase(it);
    return memory;
  }
  return std::nullopt;
}

namespace {
std::atomic<std::uint64_t> g_resumed{0};
}  // namespace

std::uint64_t resumed_writers() { return g_resumed.load(); }
void count_resumed_writer() { g_resumed.fetch_add(1); }

void forget_writers() {
  std::vector<Kept> dropped;
  Memories& m = memories();
  {
    std::lock_guard lock(m.mutex);
    dropped.swap(m.kept);
    m.digests = 0;
  }
}

}  // namespace qrm
