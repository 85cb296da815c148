// The stdio session's answer rate: one server process (the seat alice on the fleet plan, a
// chassis of 100 lines) is sent batches of 1,000 requests, written while its answers are read,
// so the figure is what the server answers a second and not a round trip's wait. The rate of
// each batch is taken; the median is printed:
//   RATE tools_list <answers/s>, RATE initialize <answers/s>
// An optional first argument sets the seconds spent on each case (3); PHONE_BENCH_DIR sets
// where the chassis root is made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/phone/phone_chassis.h"

namespace {

using Clock = std::chrono::steady_clock;
using phone_bench::check;

constexpr std::size_t kBatch = 1000;

// The median answers a second of the batches sent within `seconds`; every answer is checked
// to be the result of its own request, with `marker` in it.
double rate(phone_bench::Seat& seat, const std::string& method, const std::string& marker,
            double seconds) {
  std::vector<std::int64_t> per_second;
  std::uint64_t id = 1000;  // the seat's own exchanges used the ids below
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // A first batch warms the server and the caches and is not counted.
  for (bool warm = true; warm || Clock::now() < end; warm = false) {
    const std::uint64_t first = id;
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":")" + method +
               R"(","params":{}})" + "\n";
    }
    const auto t0 = Clock::now();
    const std::vector<std::string> answers = seat.pipeline(batch, kBatch);
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      check(phone_bench::answer_ok(answers[i], first + i, false) &&
                answers[i].find(marker) != std::string::npos,
            answers[i]);
    }
    if (warm) continue;
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    per_second.push_back(static_cast<std::int64_t>(static_cast<double>(kBatch) / elapsed));
  }
  return static_cast<double>(phone_bench::median(per_second));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds =
      static_cast<double>(std::max(1L, phone_bench::count_argument(argc, argv, 3)));
  const std::string root = phone_bench::make_root("session");
  phone_bench::seed(root, 100, 100);
  double list_rate = 0, initialize_rate = 0;
  {
    phone_bench::Seat seat(phone_bench::server_seat(root, "alice"));
    list_rate = rate(seat, "tools/list", R"("name":"phone_text")", seconds);
    initialize_rate = rate(seat, "initialize", R"("protocolVersion":)", seconds);
  }
  phone_bench::remove_root(root);
  std::printf("RATE tools_list %.0f\n", list_rate);
  std::printf("RATE initialize %.0f\n", initialize_rate);
  return 0;
}
