// A load run against an authority's door, by hand: CLIENTS connections at a time for SECONDS,
// each a billed tools/call (phone_whois) with one capability. Afterwards it checks that every
// request was answered 200, that calls.qrm holds exactly one row per request, that the door
// still answers, and prints the server's memory, threads and descriptors before and after.
// Usage: door_load [CLIENTS=64] [SECONDS=30]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/door/door_fixture.h"

namespace {

struct ProcessFigures {
  long rss_kib = 0;
  int threads = 0;
  int descriptors = 0;
};

ProcessFigures figures(int pid) {
  ProcessFigures out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> out.rss_kib;
    if (key == "Threads:") status >> out.threads;
  }
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++out.descriptors;
  }
  return out;
}

void print(const char* when, const ProcessFigures& f) {
  std::printf("%s: rss %ld KiB, %d threads, %d descriptors\n", when, f.rss_kib, f.threads,
              f.descriptors);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  door_bench::Chassis chassis;
  door_bench::Door door(chassis);
  const std::string request = door_bench::post_request(chassis.token(), door_bench::kWhoisCall);

  for (int i = 0; i < 20; ++i) door_bench::expect_ok(door.address(), request);
  const std::uint64_t rows_before = chassis.ledger_rows();
  const ProcessFigures before = figures(door.pid());
  print("before", before);

  std::atomic<long> answered{0};
  std::atomic<long long> slowest_us{0};
  std::atomic<long> failed{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = door_bench::exchange(door.address(), request);
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count();
        long long seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
        if (door_bench::reply_ok(reply)) {
          ++answered;
        } else if (++failed <= 3) {
          std::fprintf(stderr, "a failed request: %s\n", reply.substr(0, 600).c_str());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const ProcessFigures after = figures(door.pid());
  print("after", after);
  const std::uint64_t rows = chassis.ledger_rows() - rows_before;
  std::printf("%d clients for %d s: %ld answered 200, %ld failed, %.0f requests/s\n", clients,
              seconds, answered.load(), failed.load(),
              static_cast<double>(answered.load()) / seconds);
  std::printf("slowest request: %.1f ms\n", static_cast<double>(slowest_us.load()) / 1000);
  std::printf("calls.qrm rows added: %llu (one per answered request: %s)\n",
              static_cast<unsigned long long>(rows),
              rows == static_cast<std::uint64_t>(answered.load()) ? "yes" : "NO");
  const bool still = door_bench::call_ok(door.address(), request);
  std::printf("the door still answers: %s\n", still ? "yes" : "NO");
  // The accepting thread and at most the pool's idle workers may stay; descriptors must not
  // grow with the number of requests served.
  const bool ok = failed.load() == 0 && still &&
                  rows == static_cast<std::uint64_t>(answered.load()) &&
                  after.descriptors <= before.descriptors + 4;
  std::printf("%s\n", ok ? "load: ok" : "load: FAILED");
  return ok ? 0 : 1;
}
