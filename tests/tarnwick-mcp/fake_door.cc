#include "fake_door.h"

#include <gtest/gtest.h>

#include <chrono>

#include "chassis_fixture.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

// Generous: only a broken client makes the door wait this long.
constexpr platform::Milliseconds kWait{20000};

// Lowercasing makes the header name match in any case. Searching with the leading CRLF skips the
// request line. 17 is the length of the searched text, and stoul skips the spaces after the colon.
// A head with no such header gives 0, so the request ends at the blank line.
std::size_t declared_length(const std::string& head) {
  const std::string lower = wire::ascii_lower(head);
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(head.substr(at + 17));
}

// The request up to its blank line and its declared body, or what arrived before the client
// ended.
std::string read_request(platform::TcpConnection& connection) {
  // Grows until complete. With the blank line at offset 40 and Content-Length 10, it returns once
  // the request holds 54 bytes.
  std::string request;
  char buffer[8192];
  for (;;) {
    const std::size_t head = request.find("\r\n\r\n");
    if (head != std::string::npos &&
        request.size() >= head + 4 + declared_length(request.substr(0, head))) {
      return request;
    }
    // A timeout, an error or a closed connection (0 bytes) returns the partial request rather than
    // failing.
    auto n = connection.receive(buffer, kWait);
    if (!n || *n == 0) return request;
    request.append(buffer, *n);
  }
}

}  // namespace

// Port 0 lets the system pick a free port. The actual one is read back from local_address.
FakeDoor::FakeDoor(Answer answer) : answer_(std::move(answer)) {
  auto listener = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
  // On failure no thread is started and address_ stays empty. The destructor then sees an
  // unjoinable thread and does nothing.
  if (!listener) {
    ADD_FAILURE() << "listen: " << listener.error().message;
    return;
  }
  address_ = platform::address_text(*listener->local_address());
  listener_.emplace(std::move(*listener));
  thread_ = std::thread([this] { serve(); });
}

// Delegates to the answer constructor with a function that ignores the request.
FakeDoor::FakeDoor(std::string reply)
    : FakeDoor([reply = std::move(reply)](const std::string&) { return reply; }) {}

FakeDoor::~FakeDoor() {
  if (!thread_.joinable()) return;
  // Set before the wake-up connection, so serve() sees it as soon as that accept returns.
  stopping_ = true;
  // Wakes the accept that is waiting; the door sees it is stopping and ends.
  (void)platform::TcpConnection::connect(*platform::parse_socket_address(address_), kWait);
  thread_.join();
}

void FakeDoor::serve() {
  while (true) {
    auto accepted = listener_->accept();
    // Checked after accept, so the destructor's own connection is dropped unread and unrecorded.
    if (stopping_) return;
    if (!accepted) continue;
    std::string request = read_request(accepted->connection);
    {
      std::lock_guard hold(mutex_);
      requests_.push_back(request);
    }
    (void)accepted->connection.send_all(answer_(request), kWait);
  }
}

// Returns a copy taken under the lock, so callers may read it while the server thread keeps
// appending.
std::vector<std::string> FakeDoor::requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

std::vector<std::string> FakeDoor::bodies() const {
  std::vector<std::string> bodies;
  for (const std::string& request : requests()) {
    const std::size_t head = request.find("\r\n\r\n");
    // A request that never reached its blank line yields an empty body, so the result stays
    // index-aligned with requests().
    bodies.push_back(head == std::string::npos ? "" : request.substr(head + 4));
  }
  return bodies;
}

// The reason phrase is the fixed "X". Connection: close tells the client to expect no more on the
// socket.
std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string closed_address() {
  auto listener = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
  EXPECT_TRUE(listener.has_value());
  return listener ? platform::address_text(*listener->local_address()) : "127.0.0.1:1";
}

std::string loopback_view(std::string_view address) { return std::string(address) + " (-, this)"; }

void point_phonebook(const std::string& root, const std::vector<std::string>& addresses) {
  std::vector<std::vector<std::string>> rows;
  // Rows are written in reverse. The later row is the nearer one, so the first address given comes
  // out first.
  for (auto a = addresses.rbegin(); a != addresses.rend(); ++a) rows.push_back({"phonebook", *a});
  write_text_rows(root + "/dns.qrm", {"name", "value"}, rows);
}

}  // namespace tarnwick_mcp::testing
