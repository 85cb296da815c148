// A billed tools/call (phone_whois) over the HTTP door on loopback, next to the same call over
// a stdio session, each against its own server process on one small chassis (100 lines).
// Every door request is a connection of its own, as the door speaks one request per
// connection. Prints:
//   LATENCY door_tools_call_p50 <µs>, LATENCY door_tools_call_p99 <µs>,
//   LATENCY stdio_tools_call_p50 <µs>, RATE door_tools_call <requests/s> (one client),
//   RATE door_tools_call_4_clients <requests/s>,
//   RATIO door_vs_stdio <stdio median / door median> (above 1: the door is faster)
// An optional first argument sets the number of calls per measurement (400).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/door/door_fixture.h"
#include "bench/phone/phone_chassis.h"

namespace {

using Clock = std::chrono::steady_clock;
using door_bench::check;

std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<std::int64_t> stdio_calls(const door_bench::Chassis& chassis, int calls) {
  auto options = chassis.server({"serve", "--stdio", "--role", "authority"});
  options.pipe_stderr = false;
  phone_bench::Seat seat(options);
  auto call = [&] { seat.call("phone_whois", R"({"query":"bob"})"); };
  for (int i = 0; i < 20; ++i) call();  // warm up
  std::vector<std::int64_t> us;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    us.push_back(us_since(t0));
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  door_bench::Chassis chassis;
  const std::vector<std::int64_t> stdio_us = stdio_calls(chassis, calls);

  door_bench::Door door(chassis);
  const std::string request = door_bench::post_request(chassis.token(), door_bench::kWhoisCall);
  for (int i = 0; i < 20; ++i) door_bench::expect_ok(door.address(), request);  // warm up
  std::vector<std::int64_t> door_us;
  const auto serial_start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    door_bench::expect_ok(door.address(), request);
    door_us.push_back(us_since(t0));
  }
  const double serial_s = static_cast<double>(us_since(serial_start)) / 1e6;

  constexpr int kClients = 4;
  std::atomic<int> left{calls};
  const auto parallel_start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (left.fetch_sub(1) > 0) door_bench::expect_ok(door.address(), request);
    });
  }
  for (auto& t : clients) t.join();
  const double parallel_s = static_cast<double>(us_since(parallel_start)) / 1e6;

  const std::int64_t door_p50 = percentile(door_us, 0.5);
  const std::int64_t stdio_p50 = percentile(stdio_us, 0.5);
  std::printf("LATENCY door_tools_call_p50 %lld\n", static_cast<long long>(door_p50));
  std::printf("LATENCY door_tools_call_p99 %lld\n",
              static_cast<long long>(percentile(door_us, 0.99)));
  std::printf("LATENCY stdio_tools_call_p50 %lld\n", static_cast<long long>(stdio_p50));
  std::printf("RATE door_tools_call %.0f\n", calls / serial_s);
  std::printf("RATE door_tools_call_%d_clients %.0f\n", kClients, calls / parallel_s);
  std::printf("RATIO door_vs_stdio %.3f\n",
              static_cast<double>(stdio_p50) / static_cast<double>(door_p50));
  return 0;
}
