/*
 * Helpers shared by the phone benchmarks. They seed a chassis root with a directory table and an
 * inbox table of repeatable texts, make and remove roots, and start seat processes that exchange
 * newline-ended JSON-RPC lines over stdio. Roots from make_root, and children passed to
 * kill_at_exit, are recorded in one process-wide Leftovers, so an exit through check still kills
 * those children and deletes those roots. A Seat sends initialize as soon as it starts, and reads
 * its replies through a buffer so that each call returns exactly one line however the bytes
 * arrive.
 */
#include "bench/phone/phone_chassis.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"
#include "tarnwick/directory_schema.h"
#include "tarnwick/phone_schema.h"

namespace phone_bench {
namespace {

// Generous: a reply slower than this is a hung program, not a slow one.
constexpr std::chrono::seconds kReplyWait{60};

// What the exit handler must clean up. The mutex guards both sets, and the handler takes it too.
struct Leftovers {
  std::mutex mutex;
  std::set<std::string> roots;
  std::set<platform::Child*> children;
};

// The first call builds the object and registers the exit handler. The handler calls leftovers()
// again and gets the same heap object, which is never deleted.
Leftovers& leftovers() {
  // Never destroyed: the exit handler may run after the statics are gone.
  static Leftovers* const kept = [] {
    auto* made = new Leftovers;
    std::atexit([] {
      Leftovers& left = leftovers();
      std::lock_guard lock(left.mutex);
      // Removal errors are ignored, so one root that cannot be deleted does not stop the rest.
      for (platform::Child* child : left.children) child->kill();
      std::error_code ignored;
      for (const std::string& root : left.roots) std::filesystem::remove_all(root, ignored);
    });
    return made;
  }();
  return *kept;
}

}  // namespace

// std::exit runs the atexit handler, so a failed check still kills the recorded children and
// removes the recorded roots.
void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "phone bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
}

// Index 0 is alice, 1 is bob, and any other i gives "line-i", e.g. 2 gives "line-2".
std::string line_name(int i) {
  return i == 0 ? "alice" : i == 1 ? "bob" : "line-" + std::to_string(i);
}

// The fixed seed 42 makes the same lines and texts give the same texts on every run. text.to is a
// line index in [0, lines), so lines must be positive.
std::vector<SeededText> seeded_texts(int lines, int texts) {
  std::mt19937_64 random(42);
  std::vector<SeededText> out;
  out.reserve(static_cast<std::size_t>(texts));
  for (int i = 0; i < texts; ++i) {
    SeededText text;
    text.to = static_cast<int>(random() % static_cast<std::uint64_t>(lines));
    text.from = "line-" + std::to_string(random() % static_cast<std::uint64_t>(lines));
    text.body = "seeded text number " + std::to_string(i) + " about the weather";
    out.push_back(std::move(text));
  }
  return out;
}

// Returns the Bcids in line order, so element i belongs to line_name(i); seed uses this to turn
// text.to into a recipient.
std::vector<tarnwick::Bcid> seed_directory(const std::string& root, int lines,
                                           std::string_view kind) {
  std::vector<tarnwick::Bcid> ids;
  auto writer = qrm::create_table(root + "/tarnwick.qrm", tarnwick::directory_fields(),
                                  static_cast<std::uint64_t>(lines));
  check(writer.has_value(), "create the directory");
  for (int i = 0; i < lines; ++i) {
    const std::string name = line_name(i);
    const tarnwick::Bcid bcid = tarnwick::line_bcid(name, kind, "box");
    ids.push_back(bcid);
    const qrm::Value row[] = {qrm::Value::variable(tarnwick::number_of(bcid)),
                              qrm::Value::fixed(std::span<const std::uint8_t>(bcid)),
                              qrm::Value::variable(name),
                              qrm::Value::variable(kind),
                              qrm::Value::variable("box"),
                              qrm::Value::signed64(1)};
    check(qrm::append_row(*writer, row).has_value(), "append a line");
  }
  check(qrm::commit(*writer).has_value(), "commit the directory");
  return ids;
}

// Inbox rows get seq 0, 1, 2, … in the order seeded_texts yields them.
void seed(const std::string& root, int lines, int texts) {
  const std::vector<tarnwick::Bcid> ids = seed_directory(root, lines, "human");
  auto writer = qrm::create_table(root + "/tarnwick-inbox.qrm", tarnwick::inbox_fields(),
                                  static_cast<std::uint64_t>(texts) + 1024);
  check(writer.has_value(), "create the inbox");
  std::uint64_t seq = 0;
  for (const SeededText& text : seeded_texts(lines, texts)) {
    const tarnwick::Bcid& to = ids[static_cast<std::size_t>(text.to)];
    const qrm::Value row[] = {
        qrm::Value::number64(seq++), qrm::Value::fixed(std::span<const std::uint8_t>(to)),
        qrm::Value::variable(text.from), qrm::Value::variable(text.body), qrm::Value::signed64(1)};
    check(qrm::append_row(*writer, row).has_value(), "append a text");
  }
  check(qrm::commit(*writer).has_value(), "commit the inbox");
}

void remove_at_exit(const std::string& root) {
  std::lock_guard lock(leftovers().mutex);
  leftovers().roots.insert(root);
}

void kill_at_exit(platform::Child& child) {
  std::lock_guard lock(leftovers().mutex);
  leftovers().children.insert(&child);
}

void let_go_at_exit(platform::Child& child) {
  std::lock_guard lock(leftovers().mutex);
  leftovers().children.erase(&child);
}

// The root is unregistered before it is deleted, so the exit handler does not try to delete it
// again.
void remove_root(const std::string& root) {
  {
    std::lock_guard lock(leftovers().mutex);
    leftovers().roots.erase(root);
  }
  std::error_code ignored;  // a root that cannot be removed costs disk, not a figure
  std::filesystem::remove_all(root, ignored);
}

// An empty PHONE_BENCH_DIR counts as unset. The random_device suffix keeps two roots with the same
// label apart, and each root is registered for removal at exit.
std::string make_root(std::string_view label) {
  const char* dir = std::getenv("PHONE_BENCH_DIR");
  const std::filesystem::path base = dir != nullptr && *dir != '\0'
                                         ? std::filesystem::path(dir)
                                         : std::filesystem::temp_directory_path();
  const std::filesystem::path root =
      base / ("phone-bench-" + std::string(label) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  remove_at_exit(root.string());
  return root.string();
}

platform::SpawnOptions server_seat(const std::string& root, const std::string& phone) {
  platform::SpawnOptions options;
  options.program = TARNWICK_MCP_BIN;
  options.args = {"serve", "--stdio", "--role", "authority"};
  options.extra_environment = {{"DORSK_ROOT", root},     {"ORVANE_PHONE", phone},
                               {"ORVANE_PLAN", "fleet"}, {"TARNWICK_FROM", ""},
                               {"TARNWICK_DB", ""},      {"VELMARA_CAP", ""}};
  options.pipe_stderr = false;
  return options;
}

// For id 7 the reply must begin with {"jsonrpc":"2.0","id":7,"result":. A tool call must also
// contain "isError":false and must not contain "isError":true.
bool answer_ok(std::string_view reply, std::uint64_t id, bool tool_call) {
  // Both programs write the envelope's members in this order; a JSON-RPC error has "error"
  // where "result" stands. Inside a string a quote is escaped, so the isError member cannot be
  // mistaken for text of the answer.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)";
  if (!reply.starts_with(head)) return false;
  if (!tool_call) return true;
  return reply.find(R"("isError":false)") != std::string_view::npos &&
         reply.find(R"("isError":true)") == std::string_view::npos;
}

// The initialize request uses id 0 and is checked as a plain result, not a tool call. A failure
// exits through check.
Seat::Seat(const platform::SpawnOptions& options) {
  auto child = platform::Child::spawn(options);
  check(child.has_value(), "start " + options.program);
  child_.emplace(std::move(*child));
  const std::string reply =
      exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  check(answer_ok(reply, 0, false), reply);
}

// Closing stdin ends the seat's input; it then gets up to 30 s to exit on its own.
Seat::~Seat() {
  child_->close_stdin();
  auto ended = child_->wait(std::chrono::seconds(30));
  // A seat that does not end at the end of its input is stopped; the figures are taken.
  if (!ended || !*ended) child_->kill();
}

// pending_ holds the bytes read so far, and taken_ marks where the unreturned part starts. The
// buffer is compacted only when everything has been taken or taken_ passes 1 MiB, which keeps
// erases rare without letting pending_ grow without bound.
std::string Seat::next_line() {
  while (true) {
    const std::size_t nl = pending_.find('\n', taken_);
    if (nl != std::string::npos) {
      std::string line = pending_.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      if (taken_ == pending_.size() || taken_ > (1u << 20)) {
        pending_.erase(0, taken_);
        taken_ = 0;
      }
      return line;
    }
    // Reads until a newline appears; any outcome other than data exits.
    auto got = child_->read_stdout(pending_, kReplyWait);
    check(got.has_value() && *got == platform::ReadOutcome::kData, "read a reply");
  }
}

// Returns the next line, so it pairs correctly only when no earlier reply is still unread.
std::string Seat::exchange(const std::string& request) {
  check(child_->write_stdin(request + "\n", kReplyWait).has_value(), "write a request");
  return next_line();
}

// Every call uses id 1, since calls strictly alternate with their replies.
std::string Seat::call(std::string_view tool, std::string_view arguments) {
  const std::string reply =
      exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
               std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}");
  check(answer_ok(reply, 1, true), reply);
  return reply;
}

// The batch is written on its own thread while this thread reads. If both sides wrote at once, a
// batch larger than the pipes hold could block each side writing to the other. The caller must
// pass in count the number of requests in the batch.
std::vector<std::string> Seat::pipeline(const std::string& requests, std::size_t count) {
  bool written = false;
  std::thread writer([&] { written = child_->write_stdin(requests, kReplyWait).has_value(); });
  std::vector<std::string> answers;
  answers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) answers.push_back(next_line());
  // written is read only after join, so the writer's result is visible here.
  writer.join();
  check(written, "write a batch of requests");
  return answers;
}

// Accepts at most 9 digits so that atol cannot overflow a long. For example, "40" gives 40, while
// "", "4x" or "1234567890" give the fallback.
long count_argument(int argc, char** argv, long fallback) {
  if (argc < 2) return fallback;
  const std::string_view text = argv[1];
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::atol(argv[1]);
}

// Takes the samples by value, so sorting leaves the caller's vector unchanged. With an even count
// it takes the upper middle: of 4 samples it takes index 2.
std::int64_t median(std::vector<std::int64_t> samples) {
  check(!samples.empty(), "a median of no samples");
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace phone_bench
