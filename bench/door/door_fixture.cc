#include "bench/door/door_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "chassis/tables.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"
#include "tarnwick/directory_schema.h"

namespace door_bench {
namespace {

using std::chrono::milliseconds;

// 100 lines (alice and bob first) and a dns table whose phonebook is this machine, so the
// chassis is an authority and may mint.
void seed(const std::string& root) {
  auto writer = qrm::create_table(root + "/tarnwick.qrm", tarnwick::directory_fields(), 128);
  check(writer.has_value(), "create the directory");
  for (int i = 0; i < 100; ++i) {
    const std::string name = i == 0 ? "alice" : i == 1 ? "bob" : "line-" + std::to_string(i);
    const tarnwick::Bcid bcid = tarnwick::line_bcid(name, "agent", "box");
    const qrm::Value row[] = {qrm::Value::variable(tarnwick::number_of(bcid)),
                              qrm::Value::fixed(std::span<const std::uint8_t>(bcid)),
                              qrm::Value::variable(name),
                              qrm::Value::variable("agent"),
                              qrm::Value::variable("box"),
                              qrm::Value::signed64(1)};
    check(qrm::append_row(*writer, row).has_value(), "append a line");
  }
  check(qrm::commit(*writer).has_value(), "commit the directory");
  const qrm::FieldSpec fields[] = {chassis::text_field("name"), chassis::text_field("value"),
                                   chassis::text_field("scope")};
  auto dns = qrm::create_table(root + "/dns.qrm", fields, 16);
  check(dns.has_value(), "create dns.qrm");
  const qrm::Value row[] = {qrm::Value::variable("phonebook"), qrm::Value::variable("127.0.0.1:1"),
                            qrm::Value::variable("lan")};
  check(qrm::append_row(*dns, row).has_value() && qrm::commit(*dns).has_value(), "dns row");
}

std::string read_all_stdout(platform::Child& child) {
  std::string out;
  while (true) {
    auto got = child.read_stdout(out, std::chrono::seconds(30));
    check(got.has_value(), "read a child's output");
    if (*got != platform::ReadOutcome::kData) return out;
  }
}

}  // namespace

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "door bench: %s\n", what);
    std::exit(1);
  }
}

Chassis::Chassis() {
  root_ = (std::filesystem::temp_directory_path() /
           ("door-bench-" + std::to_string(std::random_device{}())))
              .string();
  std::filesystem::create_directories(root_);
  seed(root_);
  auto options = server({"cap", "mint", "--line", "alice", "--plan", "fleet", "--label", "bench"});
  options.pipe_stderr = false;
  auto child = platform::Child::spawn(options);
  check(child.has_value(), "start cap mint");
  child->close_stdin();
  const std::string out = read_all_stdout(*child);
  (void)child->wait(std::chrono::seconds(30));
  const std::size_t nl = out.find('\n');
  check(nl != std::string::npos && nl > 20, "a token on standard output");
  token_ = out.substr(0, nl);
}

Chassis::~Chassis() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

platform::SpawnOptions Chassis::server(std::vector<std::string> args) const {
  platform::SpawnOptions options;
  options.program = TARNWICK_MCP_BIN;
  options.args = std::move(args);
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

Door::Door(const Chassis& chassis) {
  {
    auto probe = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
    check(probe.has_value(), "find a free port");
    address_ = *probe->local_address();
  }
  auto options =
      chassis.server({"serve", "--http", platform::address_text(address_), "--role", "authority"});
  auto child = platform::Child::spawn(options);
  check(child.has_value(), "start the door");
  child_.emplace(std::move(*child));
  std::string said;
  while (said.find("the door is open on") == std::string::npos) {
    auto got = child_->read_stderr(said, std::chrono::seconds(30));
    check(got.has_value() && *got == platform::ReadOutcome::kData, said.c_str());
  }
}

Door::~Door() {
  child_->kill();
  (void)child_->wait(std::chrono::seconds(30));
}

std::string post_request(const std::string& token, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string exchange(const platform::SocketAddress& door, const std::string& request) {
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
    if (*n == 0) return reply;
    reply.append(buffer, *n);
  }
}
bool reply_ok(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 200 OK\r\n") &&
         reply.find("\"isError\":false") != std::string::npos;
}

bool call_ok(const platform::SocketAddress& door, const std::string& request) {
  return reply_ok(exchange(door, request));
}

void expect_ok(const platform::SocketAddress& door, const std::string& request) {
  const std::string reply = exchange(door, request);
  check(reply_ok(reply), reply.c_str());
}

}  // namespace door_bench
