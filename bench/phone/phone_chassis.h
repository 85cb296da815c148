// What the phone benchmarks share: a seeded chassis root, and a seat, one server process (or a
// peer program answering like one) spoken to over its standard streams.
//
// Every failure ends the benchmark with a message on standard error: a figure measured over a
// refused call or a JSON-RPC error would be a figure of the wrong work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tarnwick/directory.h"

namespace phone_bench {

// Ends the process with "phone bench: {what}" when ok is false.
void check(bool ok, std::string_view what);

// The name of line i of a seeded chassis: alice, bob, then line-2, line-3, ...
std::string line_name(int i);

// One seeded text: its recipient (an index into the lines), sender and body.
struct SeededText {
  int to = 0;
  std::string from;
  std::string body;
};

// The texts a chassis of `lines` lines holding `texts` texts is seeded with, the same on every
// run, so our tables and a peer's database hold the same conversation.
std::vector<SeededText> seeded_texts(int lines, int texts);

// Writes the directory of the chassis root: `lines` lines named by line_name, of that kind;
// returns their ids in order.
std::vector<tarnwick::Bcid> seed_directory(const std::string& root, int lines,
                                           std::string_view kind);

// Writes the directory (`lines` human lines) and the inbox (seeded_texts) straight into the
// tables of the chassis root.
void seed(const std::string& root, int lines, int texts);

// A failed check ends the process through std::exit, which runs no destructors. What must not
// outlive the benchmark is registered here and cleaned up at exit unless let go before:
// chassis roots are removed (a root on a tmpfs is memory, a large ledger hundreds of
// megabytes), children are killed (a door serves until it is stopped; a stdio seat ends by
// itself when our end of its input closes).
void remove_at_exit(const std::string& root);
void kill_at_exit(platform::Child& child);
void let_go_at_exit(platform::Child& child);

// A fresh directory for a chassis root, under PHONE_BENCH_DIR when set (a tmpfs such as
// /dev/shm takes the disk's flushes out of the figures and leaves the work the program does),
// else under the temporary directory; removed at exit unless remove_root removes it first.
std::string make_root(std::string_view label);
void remove_root(const std::string& root);

// The server serving one seat of the chassis: `serve --stdio --role authority` as `phone` on
// the fleet plan, with nothing else of this process's seat environment.
platform::SpawnOptions server_seat(const std::string& root, const std::string& phone);

// Whether a line is the answer of request `id`: a JSON-RPC result, and for a tools/call a
// result that is not an error.
bool answer_ok(std::string_view reply, std::uint64_t id, bool tool_call);

class Seat {
 public:
  // Starts the program and exchanges `initialize` with it.
  explicit Seat(const platform::SpawnOptions& options);
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  int pid() const { return child_->pid(); }

  // One request line out, its answer line back.
  std::string exchange(const std::string& request);
  // A tools/call of `tool` with `arguments` (a JSON object text), checked: its answer.
  std::string call(std::string_view tool, std::string_view arguments);

  // Writes the request lines (each ending in a line feed) from a thread of their own while
  // this one reads as many answer lines, so neither side waits on a full pipe; returns the
  // answers in order.
  std::vector<std::string> pipeline(const std::string& requests, std::size_t count);

 private:
  std::string next_line();

  std::optional<platform::Child> child_;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ already handed out
};

// The first command-line argument when it is a whole number, else `fallback`: bench/run hands
// every benchmark the same arguments, which may be another benchmark's flags.
long count_argument(int argc, char** argv, long fallback);

// The median of the samples (the upper one of an even count).
std::int64_t median(std::vector<std::int64_t> samples);

}  // namespace phone_bench
