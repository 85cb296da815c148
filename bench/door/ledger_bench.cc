// The calls ledger under a gated capability: one billed tools/call (phone_whois) over the door
// with a capability minted under a per-minute ceiling, so that before running the call the
// server counts the capability's calls of the last minute in calls.qrm. The ledger holds
// 1,000 rows, then 1,000,000: rows copied from one the server wrote, older than a minute,
// one in a hundred the capability's own and the rest spread over a thousand other callers,
// so the count stays far under the ceiling. Prints the medians and how they scale:
//   LATENCY tools_call_ledger_1k <µs>, LATENCY tools_call_ledger_1m <µs>,
//   RATIO tools_call_ledger_1m_vs_1k <t_1k/t_1m>  (1: flat; below 1: the ledger's size costs)
// An optional first argument sets the number of calls on the small ledger (21); the large one
// takes a third as many (at least 3), for there a call takes seconds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/door/door_fixture.h"
#include "bench/phone/phone_chassis.h"
#include "hashing/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
using door_bench::check;

// Far above what a run calls in a minute: the gate counts but never refuses.
constexpr std::int64_t kPerMinute = 1'000'000;
constexpr std::size_t kOtherCallers = 1000;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Brings calls.qrm to `rows` rows, copies of its last row (the server's own), each billed to
// the capability (one in a hundred) or another caller, two minutes or more ago.
void seed_ledger(const door_bench::Chassis& chassis, std::uint64_t rows) {
  const std::string path = chassis.root() + "/calls.qrm";
  const std::uint64_t held = chassis.ledger_rows();
  check(held <= rows, "the ledger already holds more rows than the case");
  auto row = door_bench::RowCopy::last_where(path, {});
  check(row.has_value(), "a row of calls.qrm to copy");
  const qrm::Digest ours = qrm::sha256(std::string_view(chassis.token()));
  std::vector<qrm::Digest> others(kOtherCallers);
  std::mt19937_64 random(7);
  for (qrm::Digest& other : others) {
    for (std::uint8_t& byte : other) byte = static_cast<std::uint8_t>(random());
  }
  const std::int64_t newest = now_us() - 120'000'000;
  const auto t0 = Clock::now();
  door_bench::append_copies(
      path, *row, rows - held, [&](std::uint64_t i, door_bench::RowCopy& copy) {
        copy.set("orient_hash", qrm::Value::fixed(i % 100 == 0 ? ours : others[i % kOtherCallers]));
        copy.set("called_at", qrm::Value::signed64(newest - static_cast<std::int64_t>(i) * 100));
      });
  std::fprintf(stderr, "ledger bench: %llu rows seeded in %.1f s; calls.qrm is %.0f MiB\n",
               static_cast<unsigned long long>(rows - held),
               std::chrono::duration<double>(Clock::now() - t0).count(),
               static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  check(chassis.ledger_rows() == rows, "calls.qrm holds the case's rows");
}

// The median µs of `calls` gated calls on a ledger of `rows` rows.
std::int64_t gated_call(std::uint64_t rows, int calls) {
  door_bench::Chassis chassis(kPerMinute);
  door_bench::Door door(chassis);
  const std::string request = door_bench::post_request(chassis.token(), door_bench::kWhoisCall);
  // The server's first call makes calls.qrm and its first row, which the seeding copies.
  door_bench::expect_ok(door.address(), request);
  seed_ledger(chassis, rows);
  std::vector<std::int64_t> us;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    door_bench::expect_ok(door.address(), request);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  return phone_bench::median(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = static_cast<int>(std::max(1L, phone_bench::count_argument(argc, argv, 21)));
  const std::int64_t small = gated_call(1'000, calls);
  const std::int64_t large = gated_call(1'000'000, std::max(3, calls / 3));
  std::printf("LATENCY tools_call_ledger_1k %lld\n", static_cast<long long>(small));
  std::printf("LATENCY tools_call_ledger_1m %lld\n", static_cast<long long>(large));
  std::printf("RATIO tools_call_ledger_1m_vs_1k %.3f\n",
              static_cast<double>(small) / static_cast<double>(std::max<std::int64_t>(1, large)));
  return 0;
}
