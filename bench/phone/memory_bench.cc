// The server's resident memory over a long session: one server process (the seat alice on the
// fleet plan, a chassis of 100 lines and 100 texts) is measured after start-up and initialize,
// then after N phone_text (to the other lines in turn) and N/10 other tools/call (phone_whois,
// phone_dir and phone_inbox in turn), sent in batches written while the answers are read:
//   MEMORY server_rss_start_kib <n>, MEMORY server_rss_after_kib <n>,
//   MEMORY server_rss_growth <after/start>
// The resident size is VmRSS of /proc/PID/status (its anonymous, file and shared-memory parts
// go to standard error). Every text adds a row to the inbox and the ledger, and a text costs more
// as the inbox grows, so the whole N = 100,000 takes many minutes: the first argument sets N
// (10,000 when absent). The chassis root is made under PHONE_BENCH_DIR, else under /dev/shm: the
// figure is memory, and the disk's flushes would only stretch the run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/phone/phone_chassis.h"

namespace {

using phone_bench::check;

constexpr std::size_t kBatch = 500;
constexpr int kLines = 100;

// A "{name}:  N kB" line of /proc/PID/status: N.
std::uint64_t status_kib(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  check(false, "no " + name + " for the server in /proc");
  return 0;
}

std::uint64_t rss_kib(int pid) {
  // Tables the server holds mapped count as file pages, or as shared memory on a tmpfs.
  std::fprintf(stderr, "memory bench: RssAnon %llu kB, RssFile %llu kB, RssShmem %llu kB\n",
               static_cast<unsigned long long>(status_kib(pid, "RssAnon")),
               static_cast<unsigned long long>(status_kib(pid, "RssFile")),
               static_cast<unsigned long long>(status_kib(pid, "RssShmem")));
  const std::uint64_t kib = status_kib(pid, "VmRSS");
  check(kib > 0, "a resident size of 0 kB");
  return kib;
}

std::string tool_call(std::uint64_t id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

// Request i of the run: every eleventh an other call, the rest texts.
std::string request(std::uint64_t id, std::uint64_t i) {
  if (i % 11 == 10) {
    switch ((i / 11) % 3) {
      case 0:
        return tool_call(id, "phone_whois", R"({"query":"bob"})");
      case 1:
        return tool_call(id, "phone_dir", "{}");
      default:
        return tool_call(id, "phone_inbox", "{}");
    }
  }
  const std::string to = phone_bench::line_name(1 + static_cast<int>(i % (kLines - 1)));
  return tool_call(id, "phone_text",
                   R"({"to":")" + to + R"(","body":"memory text )" + std::to_string(i) + "\"}");
}

}  // namespace

int main(int argc, char** argv) {
  const long texts = std::max(10L, phone_bench::count_argument(argc, argv, 10000));
  const std::uint64_t total = static_cast<std::uint64_t>(texts) / 10 * 11;
  if (std::filesystem::is_directory("/dev/shm")) setenv("PHONE_BENCH_DIR", "/dev/shm", 0);
  const std::string root = phone_bench::make_root("memory");
  phone_bench::seed(root, kLines, 100);
  std::uint64_t start = 0, after = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    phone_bench::Seat seat(phone_bench::server_seat(root, "alice"));
    start = rss_kib(seat.pid());
    std::uint64_t id = 1;
    for (std::uint64_t sent = 0; sent < total;) {
      const std::uint64_t first = id;
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, total - sent));
      std::string batch;
      for (std::size_t i = 0; i < count; ++i) batch += request(id++, sent++);
      const std::vector<std::string> answers = seat.pipeline(batch, count);
      for (std::size_t i = 0; i < count; ++i) {
        check(phone_bench::answer_ok(answers[i], first + i, true), answers[i]);
      }
    }
    after = rss_kib(seat.pid());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  phone_bench::remove_root(root);
  std::fprintf(stderr, "memory bench: %llu tools/call in %.1f s\n",
               static_cast<unsigned long long>(total), seconds);
  std::printf("MEMORY server_rss_start_kib %llu\n", static_cast<unsigned long long>(start));
  std::printf("MEMORY server_rss_after_kib %llu\n", static_cast<unsigned long long>(after));
  std::printf("MEMORY server_rss_growth %.2f\n",
              static_cast<double>(after) / static_cast<double>(start));
  return 0;
}
