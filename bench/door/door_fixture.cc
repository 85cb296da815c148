/*
 * Builds the benchmarks' world in a fresh temporary root: seed writes the directory and a dns row,
 * a whoami run lets the server write plans.qrm, and cap mint prints a token, optionally after a
 * ceiling row is appended through RowCopy and append_copies. Door spawns the server with serve
 * --http on a loopback port, waits for its opening line on standard error and keeps a thread
 * draining that stream into said_. Requests are raw HTTP/1.1 text with Connection: close, so
 * exchange reads until the door closes, and parse_reply and reply_ok judge the result. check ends
 * the process on any failed step, so code after it may assume that step succeeded.
 */
#include "bench/door/door_fixture.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench/phone/phone_chassis.h"
#include "chassis/tables.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"

namespace door_bench {
namespace {

using std::chrono::milliseconds;

// 100 lines (alice and bob first) and a dns table whose phonebook is this machine, so the
// chassis is an authority and may mint.
void seed(const std::string& root) {
  phone_bench::seed_directory(root, 100, "agent");
  const qrm::FieldSpec fields[] = {chassis::text_field("name"), chassis::text_field("value"),
                                   chassis::text_field("scope")};
  auto dns = qrm::create_table(root + "/dns.qrm", fields, 16);
  check(dns.has_value(), "create dns.qrm");
  const qrm::Value row[] = {qrm::Value::variable("phonebook"), qrm::Value::variable("127.0.0.1:1"),
                            qrm::Value::variable("lan")};
  // The row is appended and committed under one check, so a failure in either ends the process
  // with the same message.
  check(qrm::append_row(*dns, row).has_value() && qrm::commit(*dns).has_value(), "dns row");
}

std::string read_all_stdout(platform::Child& child) {
  std::string out;
  while (true) {
    // Each read appends to out and waits up to 30 seconds; any outcome other than kData ends the
    // loop, so the whole output is returned once the child closes its standard output.
    auto got = child.read_stdout(out, std::chrono::seconds(30));
    check(got.has_value(), "read a child's output");
    if (*got != platform::ReadOutcome::kData) return out;
  }
}

// The plan's row of plans.qrm again, with the per-minute ceiling: the last row of a plan is
// the one that counts. The server writes the table with its built-in rows first (whoami reads
// the plan, which seeds it), so the copy has every cell the server gives such a row.
void set_ceiling(const Chassis& chassis, std::string_view plan, std::int64_t per_minute) {
  // whoami runs to completion with empty input; a failing exit status stops the bench before
  // plans.qrm is read.
  auto ran = platform::run_to_end(chassis.server({"whoami"}), "", std::chrono::seconds(30));
  check(ran.has_value() && ran->status.success(), "whoami, which seeds plans.qrm");
  const std::string plans = chassis.root() + "/plans.qrm";
  const std::pair<std::string_view, std::string_view> named[] = {{"kind", "plan"}, {"name", plan}};
  // Matches on both kind and name, so only the chosen plan's last row is copied, and every cell
  // but the two set below carries over unchanged.
  auto row = RowCopy::last_where(plans, named);
  check(row.has_value(), "the plan's row in plans.qrm");
  // Wall-clock microseconds since the epoch, not steady-clock time, go into the copy's at cell.
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // One copy in one commit; the index is ignored since only one row is written.
  append_copies(plans, *row, 1, [&](std::uint64_t, RowCopy& copy) {
    copy.set("per_minute", qrm::Value::signed64(per_minute));
    copy.set("at", qrm::Value::signed64(now_us));
  });
}

// The per-minute ceiling caps.qrm holds for the capability of this token hash.
std::optional<std::int64_t> minted_per_minute(const std::string& root, const std::string& hash) {
  auto table = chassis::read_table(root + "/caps.qrm");
  check(table.has_value(), "read caps.qrm");
  const auto token = qrm::field_position(*table, "token_sha256");
  const auto per_minute = qrm::field_position(*table, "per_minute");
  std::optional<std::int64_t> found;
  // Every live row is scanned and each match overwrites found, so the last matching row's ceiling
  // is returned; nullopt when no row matches.
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    if (r.text(token) == hash) found = r.i64(per_minute);
  });
  return found;
}

}  // namespace

// Prints the message to standard error and exits with status 1, so a failed setup step never
// produces a figure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "door bench: %s\n", what);
    std::exit(1);
  }
}

Chassis::Chassis(std::optional<std::int64_t> per_minute) {
  // A random suffix keeps separate runs in separate roots; the root is removed at exit as well as
  // by the destructor.
  root_ = (std::filesystem::temp_directory_path() /
           ("door-bench-" + std::to_string(std::random_device{}())))
              .string();
  std::filesystem::create_directories(root_);
  phone_bench::remove_at_exit(root_);
  seed(root_);
  token_ = mint("alice", "fleet", per_minute);
}

std::string Chassis::mint(std::string_view line, std::string_view plan,
                          std::optional<std::int64_t> per_minute) const {
  // The ceiling goes into plans.qrm before minting, because the check below expects the capability
  // to carry it from mint time.
  if (per_minute) set_ceiling(*this, plan, *per_minute);
  auto options = server({"cap", "mint", "--line", std::string(line), "--plan", std::string(plan),
                         "--label", "bench"});
  options.pipe_stderr = false;
  auto child = platform::Child::spawn(options);
  check(child.has_value(), "start cap mint");
  // Standard input is closed at once so the mint command sees its end; standard error is not
  // piped, so only standard output needs draining.
  child->close_stdin();
  const std::string out = read_all_stdout(*child);
  (void)child->wait(std::chrono::seconds(30));
  const std::size_t nl = out.find('\n');
  // The exit status is not consulted: a first line longer than 20 characters is what counts as a
  // token.
  check(nl != std::string::npos && nl > 20, "a token on standard output");
  std::string token = out.substr(0, nl);
  if (per_minute) {
    // A capability minted without the ceiling would make every call ungated: a figure of
    // the wrong path.
    check(minted_per_minute(root_, qrm::sha256_hex(std::string_view(token))) == per_minute,
          "the capability carries the plan's per-minute ceiling");
  }
  return token;
}

Chassis::~Chassis() { phone_bench::remove_root(root_); }

platform::SpawnOptions Chassis::server(std::vector<std::string> args) const {
  platform::SpawnOptions options;
  options.program = TARNWICK_MCP_BIN;
  options.args = std::move(args);
  // TARNWICK_FROM, TARNWICK_DB and VELMARA_CAP are given empty values rather than left to the
  // caller's environment.
  options.extra_environment = {{"DORSK_ROOT", root_},    {"ORVANE_PHONE", "alice"},
                               {"ORVANE_PLAN", "fleet"}, {"TARNWICK_FROM", ""},
                               {"TARNWICK_DB", ""},      {"VELMARA_CAP", ""}};
  return options;
}

std::uint64_t Chassis::ledger_rows() const {
  auto table = qrm::open_table(root_ + "/calls.qrm");
  check(table.has_value(), "open calls.qrm");
  return table->commit().live_count;
}

std::optional<RowCopy> RowCopy::last_where(
    const std::string& path, std::span<const std::pair<std::string_view, std::string_view>> equal) {
  auto table = chassis::read_table(path);
  if (!table) return std::nullopt;
  std::optional<std::uint64_t> last;
  // The first mismatching column returns from the lambda only, skipping that row; a full match
  // overwrites last, so the highest matching row wins, and an empty span matches every live row.
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    for (const auto& [column, text] : equal) {
      if (r.text(qrm::field_position(*table, column)) != text) return;
    }
    last = r.row();
  });
  if (!last) return std::nullopt;
  const chassis::RowReader reader(*table, *last);
  const std::span<const qrm::Field> fields = table->fields();
  RowCopy copy;
  // Reserving before the loop keeps names_ and bytes_ from reallocating, so the views held by
  // cells_ stay valid.
  copy.names_.reserve(fields.size());
  copy.bytes_.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const qrm::Value value = reader.value(i);
    const auto bytes = value.bytes();
    copy.names_.emplace_back(fields[i].name);
    copy.bytes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Numbers and nulls carry no bytes of the table's; the others point at the copy's own.
    qrm::Value owned = value;
    if (value.kind() == qrm::Value::Kind::kFixed) owned = qrm::Value::fixed(copy.bytes_.back());
    if (value.kind() == qrm::Value::Kind::kVariable) {
      owned = qrm::Value::variable(copy.bytes_.back());
    }
    copy.cells_.push_back({copy.names_.back(), owned});
  }
  return copy;
}

// Linear search; only the first cell with that name is replaced.
void RowCopy::set(std::string_view column, qrm::Value value) {
  for (chassis::NamedCell& cell : cells_) {
    if (cell.column == column) {
      cell.value = value;
      return;
    }
  }
  check(false, "a column the table lacks");
}

void append_copies(const std::string& path, RowCopy& row, std::uint64_t count,
                   const std::function<void(std::uint64_t, RowCopy&)>& vary) {
  // All rows go through one writer and one commit; vary edits row in place, so a change made for
  // row i stays in later rows unless vary resets it. With count zero only an empty commit happens.
  auto writer = chassis::TableWriter::open(path);
  check(writer.has_value(), "open a table's writer");
  for (std::uint64_t i = 0; i < count; ++i) {
    vary(i, row);
    check(chassis::append_by_column(*writer, row.cells()).has_value(), "append a copied row");
  }
  check(writer->commit().has_value(), "commit the copied rows");
}

Door::Door(const Chassis& chassis) {
  {
    // Binding port 0 lets the system choose; the listener closes at the end of this block, before
    // the server binds the same address.
    auto probe = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
    check(probe.has_value(), "find a free port");
    address_ = *probe->local_address();
  }
  auto options =
      chassis.server({"serve", "--http", platform::address_text(address_), "--role", "authority"});
  auto child = platform::Child::spawn(options);
  check(child.has_value(), "start the door");
  child_.emplace(std::move(*child));
  phone_bench::kill_at_exit(*child_);
  std::string said;
  // Reads standard error until the readiness line appears; any read that is not data, including
  // the stream's end, ends the process with what was said so far as the message.
  while (said.find("the door is open on") == std::string::npos) {
    auto got = child_->read_stderr(said, std::chrono::seconds(30));
    check(got.has_value() && *got == platform::ReadOutcome::kData, said.c_str());
  }
  said_ = std::move(said);
  // Ends when the door's end of the pipe closes, that is when the door is gone.
  listener_ = std::thread([this] {
    while (true) {
      std::string more;
      // A one-second wait per read keeps the loop turning; only a failed read or the end of the
      // stream stops it.
      auto got = child_->read_stderr(more, std::chrono::seconds(1));
      if (!got || *got == platform::ReadOutcome::kEnd) return;
      // The lock guards only the append, so said() always copies a whole string.
      std::lock_guard lock(said_mutex_);
      said_ += more;
    }
  });
}

Door::~Door() {
  // Released from the exit-time kill before killing here, then waited on so the pipe closes and
  // listener_ can be joined.
  phone_bench::let_go_at_exit(*child_);
  child_->kill();
  (void)child_->wait(std::chrono::seconds(30));
  listener_.join();
}

std::string Door::said() const {
  std::lock_guard lock(said_mutex_);
  return said_;
}

std::string post_request(const std::string& token, const std::string& body) {
  // An empty token leaves the header out entirely, which is how a request with no Authorization is
  // sent.
  const std::string authorization =
      token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
  // Connection: close makes the door close after its reply, which exchange takes as the reply's
  // end.
  return "POST / HTTP/1.1\r\nHost: bench\r\n" + authorization +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string exchange(const platform::SocketAddress& door, const std::string& request) {
  // Every failure comes back as text rather than an error, so reply_ok fails on it and expect_ok
  // prints it.
  auto connection = platform::TcpConnection::connect(door, milliseconds(5000));
  if (!connection) return "connect: " + connection.error().message;
  if (auto sent = connection->send_all(request, milliseconds(30000)); !sent) {
    return "send: " + sent.error().message;
  }
  std::string reply;
  char buffer[16384];
  while (true) {
    auto n = connection->receive(buffer, milliseconds(30000));
    if (!n) return reply + " receive: " + n.error().message;
    // Zero bytes means the door closed the connection, so the reply is complete.
    if (*n == 0) return reply;
    reply.append(buffer, *n);
  }
}
std::optional<HttpReply> parse_reply(std::string_view raw) {
  constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with(kStatusLine) || end == std::string_view::npos) return std::nullopt;
  // The status is the three characters after the status-line prefix, each required to be a digit.
  const std::string_view code = raw.substr(kStatusLine.size(), 3);
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = raw.find(kLength);
  // The header must come before the blank line and is matched case-sensitively with one space; a
  // body of another length than declared, say 9 bytes for a Content-Length of 10, rejects the
  // reply.
  if (at == std::string_view::npos || at > end) return std::nullopt;
  std::size_t length = 0;
  const char* first = raw.data() + at + kLength.size();
  const auto [last, error] = std::from_chars(first, raw.data() + end, length);
  if (error != std::errc() || last == first) return std::nullopt;
  const std::string_view body = raw.substr(end + 4);
  if (body.size() != length) return std::nullopt;
  // The three digits were checked above, so atoi gives the status exactly.
  return HttpReply{std::atoi(std::string(code).c_str()), std::string(body)};
}

bool reply_ok(const std::string& reply) {
  // Matches the exact status line and the literal text "isError":false with no space, without
  // parsing the body.
  return reply.starts_with("HTTP/1.1 200 OK\r\n") &&
         reply.find("\"isError\":false") != std::string::npos;
}

bool call_ok(const platform::SocketAddress& door, const std::string& request) {
  return reply_ok(exchange(door, request));
}

void expect_ok(const platform::SocketAddress& door, const std::string& request) {
  const std::string reply = exchange(door, request);
  // The whole raw reply becomes the failure message.
  check(reply_ok(reply), reply.c_str());
}

}  // namespace door_bench
