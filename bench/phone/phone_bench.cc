// The phone's round trip as a seat lives it: one seat texts another (phone_text) and the other
// reads its inbox (phone_inbox), each a tools/call over stdio to its own server process, on a
// small chassis (100 lines, 100 texts held) and a large one (10,000 lines, 100,000 texts).
// On the small chassis the same conversation also runs through the SQLite peer
// (sqlite_phone_peer), its rounds interleaved with ours so that the machine's noise hits both.
// Prints the median of each step and of the round trip:
//   LATENCY phone_round_trip_{small,large} <µs>, LATENCY phone_text_{…} <µs>, LATENCY
//   phone_inbox_{…} <µs>, LATENCY sqlite_phone_round_trip_small <µs>,
//   RATIO phone_round_trip_vs_sqlite <sqlite/ours>
// An optional first argument sets the number of round trips (40); PHONE_BENCH_DIR sets where
// the chassis roots are made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/phone/phone_chassis.h"

namespace {

using Clock = std::chrono::steady_clock;
using phone_bench::check;
using phone_bench::median;
using phone_bench::Seat;

std::int64_t us_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Alice and bob of one chassis, as the program `seat_of` starts for each.
class Pair {
 public:
  template <class SeatOf>
  explicit Pair(SeatOf seat_of) : alice_(seat_of("alice")), bob_(seat_of("bob")) {
    bob_.call("phone_inbox", R"({"all":true})");  // warm the page cache; move bob's cursor
  }

  // One round: alice texts bob, bob reads; the two steps' times.
  std::pair<std::int64_t, std::int64_t> round(int i) {
    const auto t0 = Clock::now();
    alice_.call("phone_text", R"({"to":"bob","body":"round )" + std::to_string(i) + "\"}");
    const auto t1 = Clock::now();
    const std::string read = bob_.call("phone_inbox", "{}");
    const auto t2 = Clock::now();
    // The text just sent is what bob reads: a round that read nothing measured no delivery.
    check(read.find("round " + std::to_string(i)) != std::string::npos, read);
    return {us_since(t0, t1), us_since(t1, t2)};
  }

 private:
  Seat alice_;
  Seat bob_;
};

struct Steps {
  std::vector<std::int64_t> text, inbox, round;
  void add(std::pair<std::int64_t, std::int64_t> times) {
    text.push_back(times.first);
    inbox.push_back(times.second);
    round.push_back(times.first + times.second);
  }
};

void print_steps(const char* label, const Steps& steps) {
  std::printf("LATENCY phone_text_%s %lld\n", label, static_cast<long long>(median(steps.text)));
  std::printf("LATENCY phone_inbox_%s %lld\n", label, static_cast<long long>(median(steps.inbox)));
  std::printf("LATENCY phone_round_trip_%s %lld\n", label,
              static_cast<long long>(median(steps.round)));
}

platform::SpawnOptions peer_seat(const std::string& root, const std::string& phone) {
  platform::SpawnOptions options;
  options.program = SQLITE_PHONE_PEER_BIN;
  options.args = {"serve"};
  options.extra_environment = {{"DORSK_ROOT", root}, {"ORVANE_PHONE", phone}};
  options.pipe_stderr = false;
  return options;
}

void seed_peer(const std::string& root, int lines, int texts) {
  platform::SpawnOptions options;
  options.program = SQLITE_PHONE_PEER_BIN;
  options.args = {"seed", root, std::to_string(lines), std::to_string(texts)};
  auto ran = platform::run_to_end(options, "", std::chrono::minutes(2));
  check(ran.has_value() && ran->status.success(),
        "seed the peer: " + (ran ? ran->err : ran.error().message));
}

// The small chassis, ours and the peer's rounds taken in turns (which goes first alternates).
void run_small(int rounds) {
  constexpr int kLines = 100, kTexts = 100;
  const std::string root = phone_bench::make_root("small");
  phone_bench::seed(root, kLines, kTexts);
  seed_peer(root, kLines, kTexts);
  Steps ours, peer;
  {
    Pair our_pair([&](const std::string& who) { return phone_bench::server_seat(root, who); });
    Pair peer_pair([&](const std::string& who) { return peer_seat(root, who); });
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        ours.add(our_pair.round(i));
        peer.add(peer_pair.round(i));
      } else {
        peer.add(peer_pair.round(i));
        ours.add(our_pair.round(i));
      }
    }
  }
  phone_bench::remove_root(root);
  print_steps("small", ours);
  const std::int64_t ours_us = median(ours.round), peer_us = median(peer.round);
  std::printf("LATENCY sqlite_phone_round_trip_small %lld\n", static_cast<long long>(peer_us));
  std::printf(
      "RATIO phone_round_trip_vs_sqlite %.2f\n",
      static_cast<double>(peer_us) / static_cast<double>(std::max<std::int64_t>(1, ours_us)));
}

void run_large(int rounds) {
  const std::string root = phone_bench::make_root("large");
  phone_bench::seed(root, 10000, 100000);
  Steps ours;
  {
    Pair pair([&](const std::string& who) { return phone_bench::server_seat(root, who); });
    for (int i = 0; i < rounds; ++i) ours.add(pair.round(i));
  }
  phone_bench::remove_root(root);
  print_steps("large", ours);
}

}  // namespace

int main(int argc, char** argv) {
  // `phone_bench seed DIR LINES TEXTS` only seeds a chassis root, for profiling by hand.
  if (argc == 5 && std::string_view(argv[1]) == "seed") {
    std::filesystem::create_directories(argv[2]);
    phone_bench::seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  const int rounds = static_cast<int>(std::max(1L, phone_bench::count_argument(argc, argv, 40)));
  run_small(rounds);
  run_large(rounds);
  return 0;
}
