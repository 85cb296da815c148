// A load run against an authority's door, by hand: CLIENTS connections at a time for SECONDS,
// mixing texts, inbox reads and requests the door or the frame refuses, while SEATS stdio
// seats (each its own server process on the same chassis root, its own line) text and read
// their own inboxes. Other processes' writers of the ledger, the inbox and the cursors are
// what the door meets here that it never meets alone.
//
// Every check prints a line and all of them decide the exit status:
// - every request is answered: a whole HTTP reply of the status its kind is documented to get
//   (a text, a read, a refused tool: 200; a wrong or missing capability: 401; a body that is
//   not JSON: 400), every seat request its JSON-RPC answer;
// - calls.qrm grows by exactly the rows the answers name: each card's witness names its row
//   (or says "unbilled"), each 401 is one row of the tool `door` unless the door said it went
//   unbilled, a 400 is none; no row is named twice;
// - every acknowledged text is in the inbox exactly once, with the seq its answer gave; no
//   refused text is; reads, and a last read of every line until nothing is new, show each text
//   exactly once (each line has one reading process, so "at most once" is the product's
//   promise and "at least once" is the drain's);
// - the door's memory after the run is within a bound of its memory after warm-up; its
//   threads and descriptors come back to where they were.
// It prints the refusals that were a table's writer being busy, the latency percentiles per
// kind of request and the requests per second.
// Usage: door_load [CLIENTS=64] [SECONDS=60] [SEATS=4]
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/door/door_fixture.h"
#include "bench/phone/phone_chassis.h"
#include "chassis/tables.h"
#include "tarnwick/directory.h"
#include "wire/json.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ProcessFigures {
  long rss_kib = 0;
  long anon_kib = 0;  // of rss: the heap, stacks and other private memory
  int threads = 0;
  int descriptors = 0;
  double cpu_seconds = 0;  // user and system time so far
};

ProcessFigures figures(int pid) {
  ProcessFigures out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> out.rss_kib;
    if (key == "RssAnon:") status >> out.anon_kib;
    if (key == "Threads:") status >> out.threads;
  }
  // Fields 14 and 15 of stat, counted after the command's closing parenthesis (the command
  // may hold spaces and parentheses of its own), in the kernel's clock ticks of user space:
  // 100 a second on every Linux ABI this builds for.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  if (const std::size_t paren = line.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(line.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    out.cpu_seconds = static_cast<double>(user + system) / 100;
  }
  std::error_code ignored;  // a descriptor closing under the walk is not counted
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    (void)entry;
    ++out.descriptors;
  }
  return out;
}

void print(const char* when, const ProcessFigures& f) {
  std::printf("door %s: rss %ld KiB (%ld anonymous), %d threads, %d descriptors\n", when, f.rss_kib,
              f.anon_kib, f.threads, f.descriptors);
}

enum Kind : std::size_t {
  kText,        // phone_text from alice's capability
  kInbox,       // phone_inbox of a line only the door reads
  kOutside,     // a tool the capability's plan does not list: refused by the frame, billed
  kWrongToken,  // a token no capability has: 401, billed as the tool `door`
  kNoToken,     // no Authorization: 401, billed as the tool `door`
  kCeiling,     // a capability past its per-minute ceiling: refused by the frame, billed
  kNotJson,     // a capability and a body that is not JSON: 400, not billed
  kSeatText,    // phone_text from a stdio seat
  kSeatInbox,   // phone_inbox of the seat's own line
  kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {"text",        "inbox",     "outside plan",
                                                        "wrong token", "no token",  "past ceiling",
                                                        "not JSON",    "seat text", "seat inbox"};
// One client's turn through the mix: texts and reads most of the time, refusals of every
// kind among them.
constexpr std::array<Kind, 20> kDoorMix = {
    kText,    kInbox, kText, kOutside, kText, kWrongToken, kInbox, kText, kCeiling, kText,
    kNoToken, kInbox, kText, kNotJson, kText, kOutside,    kInbox, kText, kCeiling, kText};

// The per-minute ceiling of the capability that is past it: spent in the first moments.
constexpr std::int64_t kCeilingPerMinute = 10;
// A tool the client plan does not list: no voice on it.
constexpr std::string_view kToolOutsidePlan = "phone_call";

// The witness, the card's last line, names the ledger row after this text, or says
// "unbilled".
constexpr std::string_view kWitnessLedger = " · calls.qrm ";

// What one tools/call answer said, as far as the checks need it.
struct CallAnswer {
  bool is_error = false;
  std::optional<std::uint64_t> row;  // the witnessed ledger row; nothing when unbilled
  std::string card;                  // the card's text
  wire::JsonValue structured;        // null when the answer had none
};

// The JSON-RPC result of a tools/call, read from `message`; nothing when it is not one with a
// card whose witness names a row or says unbilled.
std::optional<CallAnswer> read_call_answer(const wire::JsonValue& message) {
  const wire::JsonValue* result = wire::json_member(message, "result");
  if (result == nullptr) return std::nullopt;
  const wire::JsonValue* is_error = wire::json_member(*result, "isError");
  const wire::JsonValue* content = wire::json_member(*result, "content");
  if (is_error == nullptr || !is_error->as_bool() || content == nullptr ||
      content->as_array() == nullptr || content->as_array()->empty()) {
    return std::nullopt;
  }
  const wire::JsonValue* text = wire::json_member(content->as_array()->front(), "text");
  if (text == nullptr || text->as_string() == nullptr) return std::nullopt;
  CallAnswer out;
  out.is_error = *is_error->as_bool();
  out.card = *text->as_string();
  if (const wire::JsonValue* structured = wire::json_member(*result, "structuredContent")) {
    out.structured = *structured;
  }
  const std::string_view witness = std::string_view(out.card).substr(
      out.card.rfind('\n') == std::string::npos ? 0 : out.card.rfind('\n') + 1);
  const std::size_t at = witness.find(kWitnessLedger);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = witness.substr(at + kWitnessLedger.size());
  if (rest.starts_with("unbilled")) return out;
  std::uint64_t row = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), row);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  out.row = row;
  return out;
}

// A refusal because another process held the writer of a table this call writes: the tool
// answers the store's error text, whose code is all the card says (the lock it could not take
// at once is an I/O failure to the store). Nothing else fails that way on a healthy disk.
bool writer_busy(const CallAnswer& answer) {
  return answer.is_error && answer.card.find("\nQRM_E_IO\n") != std::string::npos;
}

// The seq a phone_text answer gave its text: its what-changed reads "seq {seq} · ...".
std::optional<std::uint64_t> text_seq(const CallAnswer& answer) {
  const wire::JsonValue* change = wire::json_member(answer.structured, "change");
  if (change == nullptr || change->as_string() == nullptr) return std::nullopt;
  const std::string_view text = *change->as_string();
  if (!text.starts_with("seq ")) return std::nullopt;
  std::uint64_t seq = 0;
  const auto [end, error] = std::from_chars(text.data() + 4, text.data() + text.size(), seq);
  if (error != std::errc() || end == text.data() + 4) return std::nullopt;
  return seq;
}

// The ids a phone_inbox answer showed.
std::optional<std::vector<std::uint64_t>> shown_ids(const CallAnswer& answer) {
  const wire::JsonValue* messages = wire::json_member(answer.structured, "messages");
  if (messages == nullptr || messages->as_array() == nullptr) return std::nullopt;
  std::vector<std::uint64_t> ids;
  for (const wire::JsonValue& message : *messages->as_array()) {
    const wire::JsonValue* id = wire::json_member(message, "id");
    if (id == nullptr || !id->as_number()) return std::nullopt;
    ids.push_back(static_cast<std::uint64_t>(*id->as_number()));
  }
  return ids;
}

std::string tool_call(std::uint64_t id, std::string_view tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         arguments + "}}";
}

std::string text_arguments(const std::string& to, const std::string& body) {
  return R"({"to":")" + to + R"(","body":")" + body + R"("})";
}

std::string inbox_arguments(const std::string& who) { return R"({"who":")" + who + R"("})"; }

// Everything the clients and seats saw, merged under one lock at the end of each request.
class Record {
 public:
  void latency(Kind kind, std::int64_t us) {
    std::lock_guard lock(mutex_);
    latencies_[kind].push_back(us);
  }
  // A request whose answer was not what its kind is documented to get.
  void fault(Kind kind, std::string_view what) {
    std::lock_guard lock(mutex_);
    if (++faults_ <= 5) {
      std::fprintf(stderr, "door load: %s: %.*s\n", kKindNames[kind], static_cast<int>(what.size()),
                   what.data());
    }
  }
  void billed(std::optional<std::uint64_t> row) {
    std::lock_guard lock(mutex_);
    if (!row) {
      ++unbilled_;
    } else if (!rows_.insert(*row).second) {
      ++rows_named_twice_;
    }
  }
  void refused_by_door() {
    std::lock_guard lock(mutex_);
    ++door_refusals_;
  }
  void busy(Kind kind) {
    std::lock_guard lock(mutex_);
    ++busy_[kind];
  }
  void sent(const std::string& body, const std::string& to, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    acked_.emplace(body, std::make_pair(to, seq));
  }
  void not_sent(const std::string& body) {
    std::lock_guard lock(mutex_);
    refused_texts_.insert(body);
  }
  void shown(const std::string& line, std::span<const std::uint64_t> ids) {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : ids) ++shown_[line][id];
  }

  std::mutex mutex_;  // held by the reader of the figures below once the run is over
  std::array<std::vector<std::int64_t>, kKinds> latencies_;
  std::array<long, kKinds> busy_{};
  long faults_ = 0;
  long unbilled_ = 0;
  long rows_named_twice_ = 0;
  long door_refusals_ = 0;  // 401s: each a row of the tool `door` unless the door said not
  std::set<std::uint64_t> rows_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> acked_;  // body -> (to, seq)
  std::set<std::string> refused_texts_;
  std::map<std::string, std::map<std::uint64_t, int>> shown_;  // line -> id -> times shown
};

// The lines of the run: the capability's line (alice) sends from the door; seat s is line
// seat_line(s); the door alone reads the door lines. Texts go to every line but alice.
std::string seat_line(int seat) { return phone_bench::line_name(2 + seat); }
std::vector<std::string> door_lines(int seats) {
  return {"bob", phone_bench::line_name(2 + seats), phone_bench::line_name(3 + seats)};
}

// A door answer of a tools/call: its card read into `answer`, its ledger row recorded; a
// fault when it is not a 200 answer with a card.
std::optional<CallAnswer> door_call_answer(Record& record, Kind kind,
                                           const std::optional<door_bench::HttpReply>& reply,
                                           const std::string& raw) {
  if (!reply || reply->status != 200) {
    record.fault(kind, raw.substr(0, 400));
    return std::nullopt;
  }
  auto message = wire::json_parse(reply->body);
  std::optional<CallAnswer> answer;
  if (message) answer = read_call_answer(*message);
  if (!answer) {
    record.fault(kind, reply->body.substr(0, 400));
    return std::nullopt;
  }
  record.billed(answer->row);
  return answer;
}

// A JSON-RPC error of the door: `status` and {"jsonrpc":"2.0","id":null,"error":{"code":code}}.
bool door_error(const std::optional<door_bench::HttpReply>& reply, int status, int code) {
  if (!reply || reply->status != status) return false;
  auto message = wire::json_parse(reply->body);
  if (!message) return false;
  const wire::JsonValue* id = wire::json_member(*message, "id");
  const wire::JsonValue* error = wire::json_member(*message, "error");
  const wire::JsonValue* number = error ? wire::json_member(*error, "code") : nullptr;
  return id != nullptr && id->is_null() && number != nullptr && number->as_number() == code;
}

struct Setting {
  platform::SocketAddress door;
  std::string token;                 // alice on the fleet plan
  std::string client_token;          // bob on the client plan
  std::string ceiling_token;         // bob on the user plan, past its per-minute ceiling
  std::vector<std::string> to;       // every line a text may go to
  std::vector<std::string> readers;  // the lines the door reads
};

// One door request of `kind`, checked against what that kind is documented to get.
void door_request(const Setting& setting, Record& record, Kind kind, int client, std::uint64_t n) {
  std::string request;
  std::string body;  // the text's body, for kText
  std::string to, who;
  switch (kind) {
    case kText:
      to = setting.to[n % setting.to.size()];
      body = "load door c" + std::to_string(client) + " n" + std::to_string(n);
      request = door_bench::post_request(setting.token,
                                         tool_call(n, "phone_text", text_arguments(to, body)));
      break;
    case kInbox:
      who = setting.readers[(n + static_cast<std::uint64_t>(client)) % setting.readers.size()];
      request = door_bench::post_request(setting.token,
                                         tool_call(n, "phone_inbox", inbox_arguments(who)));
      break;
    case kOutside:
      request = door_bench::post_request(
          setting.client_token, tool_call(n, kToolOutsidePlan, text_arguments("alice", "ring")));
      break;
    case kWrongToken:
      request = door_bench::post_request("vm_" + std::string(64, 'e'), door_bench::kWhoisCall);
      break;
    case kNoToken:
      request = door_bench::post_request("", door_bench::kWhoisCall);
      break;
    case kCeiling:
      request = door_bench::post_request(setting.ceiling_token, door_bench::kWhoisCall);
      break;
    case kNotJson:
      request = door_bench::post_request(setting.token, "{\"jsonrpc\":");
      break;
    default:
      return;
  }
  const auto t0 = Clock::now();
  const std::string raw = door_bench::exchange(setting.door, request);
  record.latency(kind,
                 std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  const std::optional<door_bench::HttpReply> reply = door_bench::parse_reply(raw);
  switch (kind) {
    case kWrongToken:
    case kNoToken:
      if (!door_error(reply, 401, -32001)) return record.fault(kind, raw.substr(0, 400));
      return record.refused_by_door();
    case kNotJson:
      if (!door_error(reply, 400, -32700)) record.fault(kind, raw.substr(0, 400));
      return;
    default:
      break;
  }
  auto answer = door_call_answer(record, kind, reply, raw);
  if (!answer) return;
  if (kind == kText) {
    const auto seq = text_seq(*answer);
    if (!answer->is_error && seq) return record.sent(body, to, *seq);
    if (writer_busy(*answer)) {
      record.busy(kind);
      return record.not_sent(body);
    }
    return record.fault(kind, answer->card);
  }
  if (kind == kInbox) {
    const auto ids = shown_ids(*answer);
    if (!answer->is_error && ids) return record.shown(who, *ids);
    if (writer_busy(*answer)) return record.busy(kind);
    return record.fault(kind, answer->card);
  }
  // A gated call that cannot have the ledger's writer cannot be counted, so it is refused
  // (and cannot be billed either): the ledger's writer was busy.
  if (kind == kCeiling && answer->card.find("cannot be counted") != std::string::npos) {
    return record.busy(kind);
  }
  const bool refused_as_documented =
      kind == kOutside
          ? answer->is_error && answer->card.find("not on this plan") != std::string::npos
          : !answer->is_error || answer->card.find("rate ceiling exceeded") != std::string::npos;
  if (!refused_as_documented) record.fault(kind, answer->card);
}

// A stdio seat's tools/call: the answer read, its ledger row recorded; nothing (and a fault)
// when the line is not the answer to `id`.
std::optional<CallAnswer> seat_call(phone_bench::Seat& seat, Record& record, Kind kind,
                                    std::uint64_t id, std::string_view tool,
                                    const std::string& arguments) {
  const auto t0 = Clock::now();
  const std::string line = seat.exchange(tool_call(id, tool, arguments));
  record.latency(kind,
                 std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  auto message = wire::json_parse(line);
  const wire::JsonValue* got = message ? wire::json_member(*message, "id") : nullptr;
  std::optional<CallAnswer> answer;
  if (got != nullptr && got->as_number() == static_cast<double>(id)) {
    answer = read_call_answer(*message);
  }
  if (!answer) {
    record.fault(kind, line.substr(0, 400));
    return std::nullopt;
  }
  record.billed(answer->row);
  return answer;
}

// Reads the line's inbox through `read` until nothing is new; false when a read fails.
template <class Read>
bool drain(Record& record, const std::string& line, Read&& read) {
  for (int round = 0; round < 1000; ++round) {
    const std::optional<CallAnswer> answer = read();
    if (!answer) return false;
    const auto ids = shown_ids(*answer);
    if (answer->is_error || !ids) return false;
    if (ids->empty()) return true;
    record.shown(line, *ids);
  }
  return false;
}

struct Inbox {
  std::map<std::string, int> times;  // campaign body -> rows holding it
  std::map<std::string, std::uint64_t> seq;
  std::map<std::uint64_t, std::string> to_name;  // seq -> recipient's line name
  long seq_repeated = 0;                         // rows whose seq an earlier row has
};

// The inbox as stored: every campaign text's rows, seq and recipient.
Inbox stored_inbox(const std::string& root, const std::vector<std::string>& lines) {
  Inbox out;
  auto table = chassis::read_table(root + "/tarnwick-inbox.qrm");
  door_bench::check(table.has_value(), "read the inbox");
  std::map<std::string, std::string> by_bcid;
  for (const std::string& line : lines) {
    const tarnwick::Bcid bcid = tarnwick::line_bcid(line, "agent", "box");
    by_bcid.emplace(std::string(bcid.begin(), bcid.end()), line);
  }
  const auto seq = qrm::field_position(*table, "seq");
  const auto to = qrm::field_position(*table, "to");
  const auto body = qrm::field_position(*table, "body");
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    const auto text = r.text(body);
    const auto number = r.u64(seq);
    const auto raw_to = r.raw(to);
    if (!text || !number || !raw_to) return;
    ++out.times[*text];
    out.seq[*text] = *number;
    const auto name = by_bcid.find(std::string(*raw_to));
    if (!out.to_name.emplace(*number, name == by_bcid.end() ? "?" : name->second).second) {
      ++out.seq_repeated;
    }
  });
  return out;
}

// Prints one check's line, the figures it names and its verdict; returns the verdict.
__attribute__((format(printf, 2, 3))) bool line_check(bool ok, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  std::vprintf(format, values);
  va_end(values);
  std::printf(": %s\n", ok ? "yes" : "NO");
  return ok;
}

double ms(std::int64_t us) { return static_cast<double>(us) / 1000; }

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  const int seat_count = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, 90) : 4;
  // Long enough for the door's heap and the tables' first growth; the memory check compares
  // the end of the run with this point.
  const int warm_up_seconds = std::min(5, std::max(1, seconds / 6));

  door_bench::Chassis chassis;
  door_bench::Door door(chassis);
  Setting setting;
  setting.door = door.address();
  setting.token = chassis.token();
  setting.client_token = chassis.mint("bob", "client");
  setting.ceiling_token = chassis.mint("bob", "user", kCeilingPerMinute);
  setting.readers = door_lines(seat_count);
  setting.to = setting.readers;
  for (int s = 0; s < seat_count; ++s) setting.to.push_back(seat_line(s));

  const std::string whois = door_bench::post_request(chassis.token(), door_bench::kWhoisCall);
  for (int i = 0; i < 20; ++i) door_bench::expect_ok(door.address(), whois);
  std::vector<std::unique_ptr<phone_bench::Seat>> seats;
  for (int s = 0; s < seat_count; ++s) {
    platform::SpawnOptions options = phone_bench::server_seat(chassis.root(), seat_line(s));
    options.discard_stderr = true;  // each unbilled answer says so there; the answers tell us
    seats.push_back(std::make_unique<phone_bench::Seat>(options));
  }
  const std::uint64_t rows_before = chassis.ledger_rows();
  const std::size_t said_before = door.said().size();
  const ProcessFigures before = figures(door.pid());
  print("before", before);
  std::vector<ProcessFigures> seats_before;
  for (const auto& seat : seats) seats_before.push_back(figures(seat->pid()));

  Record record;
  std::atomic<long> door_requests{0}, seat_requests{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (std::uint64_t n = 0; Clock::now() < until; ++n) {
        door_request(setting, record, kDoorMix[(n + static_cast<std::uint64_t>(c)) % 20], c, n);
        ++door_requests;
      }
    });
  }
  for (int s = 0; s < seat_count; ++s) {
    threads.emplace_back([&, s] {
      phone_bench::Seat& seat = *seats[static_cast<std::size_t>(s)];
      for (std::uint64_t n = 1; Clock::now() < until; ++n) {
        ++seat_requests;
        if (n % 4 == 0) {
          const auto answer = seat_call(seat, record, kSeatInbox, n, "phone_inbox", "{}");
          if (!answer) continue;
          const auto ids = shown_ids(*answer);
          if (!answer->is_error && ids) {
            record.shown(seat_line(s), *ids);
          } else if (writer_busy(*answer)) {
            record.busy(kSeatInbox);
          } else {
            record.fault(kSeatInbox, answer->card);
          }
          continue;
        }
        const std::string& to = setting.to[(n + static_cast<std::uint64_t>(s)) % setting.to.size()];
        const std::string body = "load seat s" + std::to_string(s) + " n" + std::to_string(n);
        const auto answer =
            seat_call(seat, record, kSeatText, n, "phone_text", text_arguments(to, body));
        if (!answer) continue;
        const auto seq = text_seq(*answer);
        if (!answer->is_error && seq) {
          record.sent(body, to, *seq);
        } else if (writer_busy(*answer)) {
          record.busy(kSeatText);
          record.not_sent(body);
        } else {
          record.fault(kSeatText, answer->card);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(warm_up_seconds));
  const ProcessFigures warm = figures(door.pid());
  print("after warm-up", warm);
  std::vector<ProcessFigures> seats_warm;
  for (const auto& seat : seats) seats_warm.push_back(figures(seat->pid()));
  // Half-way too: a heap that grows with the requests served grows as much again by the end.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 500));
  print("half-way", figures(door.pid()));
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Workers end after their answers are written; give the last of them a moment to go.
  ProcessFigures after = figures(door.pid());
  for (int i = 0;
       i < 50 && (after.threads > before.threads || after.descriptors > before.descriptors); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = figures(door.pid());
  }
  print("after", after);
  for (std::size_t s = 0; s < seats.size(); ++s) {
    const ProcessFigures end = figures(seats[s]->pid());
    std::printf("seat %s: rss %ld KiB after warm-up, %ld KiB after; %.1f s of CPU\n",
                seat_line(static_cast<int>(s)).c_str(), seats_warm[s].rss_kib, end.rss_kib,
                end.cpu_seconds - seats_before[s].cpu_seconds);
  }
  // Two cores run the door, the seats and the clients: what each was given says whether the
  // door waited for its lock, its tables or the processor.
  std::printf("door: %.1f s of CPU in %.1f s\n", after.cpu_seconds - before.cpu_seconds, elapsed);

  // The drain: every line read until nothing is new, each by its own reader. The load is
  // over, so no writer is busy.
  bool drained = true;
  std::uint64_t drain_id = 1u << 30;
  for (const std::string& who : setting.readers) {
    drained &= drain(record, who, [&]() -> std::optional<CallAnswer> {
      const std::string raw = door_bench::exchange(
          door.address(),
          door_bench::post_request(chassis.token(),
                                   tool_call(++drain_id, "phone_inbox", inbox_arguments(who))));
      return door_call_answer(record, kInbox, door_bench::parse_reply(raw), raw);
    });
  }
  for (int s = 0; s < seat_count; ++s) {
    drained &= drain(record, seat_line(s), [&] {
      return seat_call(*seats[static_cast<std::size_t>(s)], record, kSeatInbox, ++drain_id,
                       "phone_inbox", "{}");
    });
  }
  seats.clear();  // each ends at the end of its input; its last rows are committed

  std::lock_guard lock(record.mutex_);
  const std::uint64_t rows_after = chassis.ledger_rows();
  const bool still = door_bench::call_ok(door.address(), whois);
  const std::uint64_t rows = rows_after - rows_before;
  // Each unbilled 401 says so on the door's standard error, once.
  const std::string said = door.said().substr(said_before);
  long door_unbilled = 0;
  for (std::size_t at = said.find("door unbilled:"); at != std::string::npos;
       at = said.find("door unbilled:", at + 1)) {
    ++door_unbilled;
  }

  long answered = 0;
  for (std::size_t k = 0; k < kKinds; ++k) {
    answered += static_cast<long>(record.latencies_[k].size());
  }
  std::printf(
      "%d clients and %d seats for %.1f s: %ld door requests (%.0f/s), %ld seat requests "
      "(%.0f/s)\n",
      clients, seat_count, elapsed, door_requests.load(),
      static_cast<double>(door_requests.load()) / elapsed, seat_requests.load(),
      static_cast<double>(seat_requests.load()) / elapsed);
  std::printf("%-13s %8s %9s %9s %9s %9s %7s\n", "kind", "count", "p50 ms", "p90 ms", "p99 ms",
              "max ms", "busy");
  for (std::size_t k = 0; k < kKinds; ++k) {
    std::vector<std::int64_t>& l = record.latencies_[k];
    if (l.empty()) continue;
    std::sort(l.begin(), l.end());
    const auto at = [&](double q) { return l[static_cast<std::size_t>(q * (l.size() - 1))]; };
    std::printf("%-13s %8zu %9.2f %9.2f %9.2f %9.2f %7ld\n", kKindNames[k], l.size(), ms(at(0.5)),
                ms(at(0.9)), ms(at(0.99)), ms(l.back()), record.busy_[k]);
  }
  const long writes =
      static_cast<long>(record.latencies_[kText].size() + record.latencies_[kInbox].size() +
                        record.latencies_[kCeiling].size() + record.latencies_[kSeatText].size() +
                        record.latencies_[kSeatInbox].size());
  long busy = 0;
  for (long b : record.busy_) busy += b;
  std::printf(
      "refused because a table's writer was busy: %ld of %ld texts, reads and gated calls "
      "(%.2f%%)\n",
      busy, writes, writes ? 100.0 * static_cast<double>(busy) / writes : 0.0);
  std::printf(
      "answered unbilled because the ledger's writer was busy: %ld of %ld tool calls, "
      "%ld of %ld door refusals\n",
      record.unbilled_, static_cast<long>(record.rows_.size()) + record.unbilled_, door_unbilled,
      record.door_refusals_);

  bool ok = true;
  ok &= line_check(record.faults_ == 0,
                   "every request answered as its kind is documented (%ld not)", record.faults_);
  ok &= line_check(record.rows_named_twice_ == 0, "no ledger row named by two answers (%ld were)",
                   record.rows_named_twice_);
  const bool in_range = record.rows_.empty() || (*record.rows_.begin() >= rows_before &&
                                                 *record.rows_.rbegin() < rows_after);
  ok &= line_check(in_range, "every witnessed row is a row this run added");
  const std::uint64_t expected_rows =
      record.rows_.size() + static_cast<std::uint64_t>(record.door_refusals_ - door_unbilled);
  ok &= line_check(rows == expected_rows,
                   "calls.qrm rows added %llu == rows witnessed %zu + billed 401s %ld",
                   static_cast<unsigned long long>(rows), record.rows_.size(),
                   record.door_refusals_ - door_unbilled);

  std::vector<std::string> lines = setting.to;
  lines.push_back("alice");
  const Inbox inbox = stored_inbox(chassis.root(), lines);
  long missing = 0, doubled = 0, wrong_seq = 0, ghost = 0, refused_stored = 0;
  for (const auto& [body, sent] : record.acked_) {
    const auto times = inbox.times.find(body);
    if (times == inbox.times.end()) {
      ++missing;
      continue;
    }
    if (times->second > 1) ++doubled;
    if (inbox.seq.at(body) != sent.second) ++wrong_seq;
  }
  for (const auto& [body, times] : inbox.times) {
    if (record.refused_texts_.contains(body)) ++refused_stored;
    if (!record.acked_.contains(body)) ++ghost;
  }
  ok &= line_check(missing == 0 && doubled == 0 && wrong_seq == 0,
                   "every acknowledged text (%zu) stored once with its seq (%ld missing, %ld "
                   "twice, %ld other seq)",
                   record.acked_.size(), missing, doubled, wrong_seq);
  // The inbox counts its rows under its writer, so no two texts share a seq whichever
  // process sent them; the reads name texts by seq.
  ok &= line_check(inbox.seq_repeated == 0, "every stored text has a seq of its own (%ld not)",
                   inbox.seq_repeated);
  ok &= line_check(refused_stored == 0 && ghost == 0,
                   "no text stored that was refused or never acknowledged (%ld refused, %ld "
                   "never acknowledged)",
                   refused_stored, ghost);
  long shown_twice = 0, never_shown = 0, shown_elsewhere = 0;
  for (const auto& [line, ids] : record.shown_) {
    for (const auto& [id, times] : ids) {
      if (times > 1) ++shown_twice;
      const auto to = inbox.to_name.find(id);
      if (to == inbox.to_name.end() || to->second != line) ++shown_elsewhere;
    }
  }
  for (const auto& [body, sent] : record.acked_) {
    const auto line = record.shown_.find(sent.first);
    if (line == record.shown_.end() || !line->second.contains(sent.second)) ++never_shown;
  }
  ok &= line_check(drained, "every line read until nothing was new");
  ok &= line_check(shown_twice == 0 && shown_elsewhere == 0,
                   "reads showed each text at most once, to its own line (%ld twice, %ld to "
                   "another line)",
                   shown_twice, shown_elsewhere);
  ok &=
      line_check(never_shown == 0, "reads showed every acknowledged text (%ld never)", never_shown);

  // Workers and tables the run left behind would grow with the requests served; a bounded
  // heap may keep what the warm-up grew.
  const long rss_bound = warm.rss_kib + std::max(8192L, warm.rss_kib / 4);
  ok &= line_check(after.rss_kib <= rss_bound,
                   "door memory flat: rss %ld KiB after, %ld KiB after warm-up (bound %ld)",
                   after.rss_kib, warm.rss_kib, rss_bound);
  ok &= line_check(after.threads <= before.threads && after.descriptors <= before.descriptors,
                   "no thread or descriptor left: %d threads, %d descriptors (before %d, %d)",
                   after.threads, after.descriptors, before.threads, before.descriptors);
  ok &= line_check(still, "the door still answers");
  std::printf("%s\n", ok ? "load: ok" : "load: FAILED");
  return ok ? 0 : 1;
}
