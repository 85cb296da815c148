// The phone's round trip as a seat lives it: one seat texts another (phone_text) and the other
// reads its inbox (phone_inbox), each a tools/call over stdio to its own server process, on a
// small chassis (100 lines, 100 texts held) and a large one (10,000 lines, 100,000 texts).
// Prints the median of each step and of the round trip:
//   LATENCY phone_round_trip_{small,large} <µs>, LATENCY phone_text_{…} <µs>, LATENCY
//   phone_inbox_{…} <µs>
// An optional first argument sets the number of round trips (40); PHONE_BENCH_DIR sets where
// the chassis roots are made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"
#include "tarnwick/directory_schema.h"
#include "tarnwick/phone_schema.h"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "phone_bench: %s\n", what);
    std::exit(1);
  }
}

// A chassis root with `lines` lines (the first two are alice and bob) and `texts` texts held
// for lines chosen at random, written straight into the tables.
void seed(const std::string& root, int lines, int texts) {
  std::mt19937_64 random(42);
  std::vector<tarnwick::Bcid> ids;
  {
    auto writer = qrm::create_table(root + "/tarnwick.qrm", tarnwick::directory_fields(),
                                    static_cast<std::uint64_t>(lines));
    check(writer.has_value(), "create the directory");
    for (int i = 0; i < lines; ++i) {
      const std::string name = i == 0 ? "alice" : i == 1 ? "bob" : "line-" + std::to_string(i);
      const tarnwick::Bcid bcid = tarnwick::line_bcid(name, "human", "box");
      ids.push_back(bcid);
      const qrm::Value row[] = {qrm::Value::variable(tarnwick::number_of(bcid)),
                                qrm::Value::fixed(std::span<const std::uint8_t>(bcid)),
                                qrm::Value::variable(name),
                                qrm::Value::variable("human"),
                                qrm::Value::variable("box"),
                                qrm::Value::signed64(1)};
      check(qrm::append_row(*writer, row).has_value(), "append a line");
    }
    check(qrm::commit(*writer).has_value(), "commit the directory");
  }
  auto writer = qrm::create_table(root + "/tarnwick-inbox.qrm", tarnwick::inbox_fields(),
                                  static_cast<std::uint64_t>(texts) + 1024);
  check(writer.has_value(), "create the inbox");
  for (int i = 0; i < texts; ++i) {
    const tarnwick::Bcid& to = ids[random() % ids.size()];
    const std::string from = "line-" + std::to_string(random() % lines);
    const std::string body = "seeded text number " + std::to_string(i) + " about the weather";
    const qrm::Value row[] = {qrm::Value::number64(static_cast<std::uint64_t>(i)),
                              qrm::Value::fixed(std::span<const std::uint8_t>(to)),
                              qrm::Value::variable(from), qrm::Value::variable(body),
                              qrm::Value::signed64(1)};
    check(qrm::append_row(*writer, row).has_value(), "append a text");
  }
  check(qrm::commit(*writer).has_value(), "commit the inbox");
}

class Seat {
 public:
  Seat(const std::string& root, const std::string& phone) {
    platform::SpawnOptions options;
    options.program = TARNWICK_MCP_BIN;
    options.args = {"serve", "--stdio", "--role", "authority"};
    options.extra_environment = {{"DORSK_ROOT", root},     {"ORVANE_PHONE", phone},
                                 {"ORVANE_PLAN", "fleet"}, {"TARNWICK_FROM", ""},
                                 {"TARNWICK_DB", ""},      {"VELMARA_CAP", ""}};
    options.pipe_stderr = false;
    auto child = platform::Child::spawn(options);
    check(child.has_value(), "start the server");
    child_.emplace(std::move(*child));
    exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  }
  ~Seat() {
    child_->close_stdin();
    (void)child_->wait(std::chrono::seconds(30));
  }

  std::string exchange(const std::string& request) {
    check(child_->write_stdin(request + "\n").has_value(), "write a request");
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto got = child_->read_stdout(pending_, std::chrono::seconds(60));
      check(got.has_value() && *got == platform::ReadOutcome::kData, "read a reply");
    }
  }

  std::string call(const std::string& tool, const std::string& arguments) {
    std::string reply =
        exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                 R"(","arguments":)" + arguments + "}}");
    check(reply.find("\"isError\":false") != std::string::npos, reply.c_str());
    return reply;
  }

 private:
  std::optional<platform::Child> child_;
  std::string pending_;
};

std::int64_t median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const char* label, int lines, int texts, int rounds) {
  // PHONE_BENCH_DIR puts the chassis elsewhere (a tmpfs such as /dev/shm takes the disk's
  // flushes out of the figures and leaves the work the server does).
  const char* dir = std::getenv("PHONE_BENCH_DIR");
  const std::filesystem::path base = dir != nullptr && *dir != '\0'
                                         ? std::filesystem::path(dir)
                                         : std::filesystem::temp_directory_path();
  const std::string root =
      (base / ("phone-bench-" + std::string(label) + "-" + std::to_string(std::random_device{}())))
          .string();
  std::filesystem::create_directories(root);
  seed(root, lines, texts);
  std::vector<std::int64_t> text_us, inbox_us, round_us;
  {
    Seat alice(root, "alice");
    Seat bob(root, "bob");
    bob.call("phone_inbox", R"({"all":true})");  // warm the page cache; move bob's cursor
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      alice.call("phone_text", R"({"to":"bob","body":"round )" + std::to_string(i) + "\"}");
      const auto t1 = Clock::now();
      bob.call("phone_inbox", "{}");
      const auto t2 = Clock::now();
      auto us = [](auto d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
      };
      text_us.push_back(us(t1 - t0));
      inbox_us.push_back(us(t2 - t1));
      round_us.push_back(us(t2 - t0));
    }
  }
  std::filesystem::remove_all(root);
  std::printf("LATENCY phone_text_%s %lld\n", label, static_cast<long long>(median(text_us)));
  std::printf("LATENCY phone_inbox_%s %lld\n", label, static_cast<long long>(median(inbox_us)));
  std::printf("LATENCY phone_round_trip_%s %lld\n", label,
              static_cast<long long>(median(round_us)));
}

}  // namespace

int main(int argc, char** argv) {
  // `phone_bench seed DIR LINES TEXTS` only seeds a chassis root, for profiling by hand.
  if (argc == 5 && std::string_view(argv[1]) == "seed") {
    std::filesystem::create_directories(argv[2]);
    seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  const bool counted = argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9';
  const int rounds = counted ? std::max(1, std::atoi(argv[1])) : 40;
  run("small", 100, 100, rounds);
  run("large", 10000, 100000, rounds);
  return 0;
}
