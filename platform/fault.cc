// Fault injection: the process-wide counters behind platform::fault (file.h, process.h).
#include <atomic>

#include "platform/fd_io.h"
#include "platform/file.h"
#include "platform/process.h"

namespace platform {
namespace {

// A counter of 0 is disarmed. A counter of n makes the nth counted call at that point fail.
std::atomic<std::uint64_t> g_writes_until_fault{0};
std::atomic<std::uint64_t> g_syncs_until_fault{0};
std::atomic<std::uint64_t> g_unlinks_until_fault{0};
std::atomic<std::uint64_t> g_spawn_steps_until_fault{0};
std::atomic<bool> g_link_rename{false};

// kSpawnStep leaves the switch and reaches the final return, which also serves any value outside
// the enum.
std::atomic<std::uint64_t>& countdown_of(detail::FaultPoint point) {
  switch (point) {
    case detail::FaultPoint::kWrite:
      return g_writes_until_fault;
    case detail::FaultPoint::kSync:
      return g_syncs_until_fault;
    case detail::FaultPoint::kUnlink:
      return g_unlinks_until_fault;
    case detail::FaultPoint::kSpawnStep:
      break;
  }
  return g_spawn_steps_until_fault;
}

}  // namespace

namespace detail {

// The counter disarms itself after firing, so exactly one call fails.
bool fault_fires(FaultPoint point) {
  std::atomic<std::uint64_t>& countdown = countdown_of(point);
  std::uint64_t left = countdown.load(std::memory_order_relaxed);
  // On failure, including a spurious one, compare_exchange_weak reloads left, so each concurrent
  // caller takes a distinct count. A worked example: armed with 3, the calls see 3, 2 and 1, and
  // only the third fires, leaving 0.
  while (left != 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

bool link_rename_forced() { return g_link_rename.load(std::memory_order_relaxed); }

}  // namespace detail

namespace fault {

// Storing a count overwrites one already running, and storing 0 disarms the point.
void fail_nth_write(std::uint64_t n) { g_writes_until_fault.store(n); }
void fail_nth_sync(std::uint64_t n) { g_syncs_until_fault.store(n); }
void fail_nth_unlink(std::uint64_t n) { g_unlinks_until_fault.store(n); }
void fail_nth_spawn_step(std::uint64_t n) { g_spawn_steps_until_fault.store(n); }
void force_link_rename(bool on) { g_link_rename.store(on); }
// Disarms every point and turns the forced link fallback off.
void reset() {
  g_writes_until_fault.store(0);
  g_syncs_until_fault.store(0);
  g_unlinks_until_fault.store(0);
  g_spawn_steps_until_fault.store(0);
  g_link_rename.store(false);
}

}  // namespace fault
}  // namespace platform
