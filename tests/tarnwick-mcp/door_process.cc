/*
 * Supports the black-box door tests: it builds loopback addresses, raw HTTP requests, capability
 * rows, and a wrapper that runs the built server with `serve --http`. `DoorProcess::start` picks a
 * free port, spawns the server, and reads its standard error through `door_line` until the server
 * says either that the door opened or that the bind failed. After a lost bind it kills that child
 * and tries again, up to five times. `err_` collects the stderr shared by `start`, `door_line` and
 * `stop`. A `Client` connects once and is then driven as send, `end_sending`, `receive_all`, the
 * order `round_trip` uses.
 */
#include "door_process.h"

#include <cerrno>

#include "hashing/sha256.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tests/support/child_environment.h"

namespace tarnwick_mcp::testing {

// If the text fails to parse, the test is marked failed and a default-constructed address is
// returned so the caller can go on.
platform::SocketAddress loopback(std::uint16_t port) {
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address.has_value());
  return address.value_or(platform::SocketAddress{});
}

// Listening on port 0 lets the system choose a port. The listener closes when this returns, so the
// port is free only at that moment. The result is 0 when listening or reading the bound address
// fails.
std::uint16_t free_port() {
  auto listener = platform::TcpListener::listen(loopback(0));
  EXPECT_TRUE(listener.has_value());
  if (!listener) return 0;
  auto bound = listener->local_address();
  return bound ? bound->port : 0;
}

// A failed connect is recorded and leaves `connection_` empty. After that, `send` returns false,
// `end_sending` does nothing and `receive_all` returns an empty string.
Client::Client(std::uint16_t port) {
  auto connected = platform::TcpConnection::connect(loopback(port), kSafety);
  EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message);
  if (connected) connection_ = std::move(*connected);
}

bool Client::send(std::string_view bytes) {
  return connection_ && connection_->send_all(bytes, kSafety).has_value();
}

void Client::end_sending() {
  if (connection_) connection_->shutdown_send();
}

// Reads until the peer closes (zero bytes) or an error occurs. Only a time-out after `kSafety`
// counts as a test failure; any other error, such as a reset, just ends the loop and keeps what
// had already arrived.
std::string Client::receive_all() {
  std::string out;
  std::array<char, 65536> buffer;
  while (connection_) {
    auto got = connection_->receive(buffer, kSafety);
    if (!got) {
      EXPECT_NE(got.error().code, ETIMEDOUT) << "the server neither answered nor closed";
      break;
    }
    // Zero bytes means the server closed its side in order.
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  return out;
}

// Half-closing our side after the request lets the server see the end of the stream. That is how
// tests give a body shorter than its Content-Length, or a header block that never ends.
std::string round_trip(std::uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  client.end_sending();
  return client.receive_all();
}

// Each header in `headers` must end in CRLF, as `bearer` does. For example, `post("{}", "")` gives
// `POST / HTTP/1.1`, `Host: door`, `Content-Length: 2`, a blank line, then `{}`.
std::string post(std::string_view body, std::string_view headers) {
  return "POST / HTTP/1.1\r\nHost: door\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// `blank + 4` skips the four bytes of CRLF CRLF. A response with no blank line yields a marker
// text, so equality checks against a real body fail visibly instead of matching an empty string.
std::string body_of(const std::string& response) {
  const std::size_t blank = response.find("\r\n\r\n");
  return blank == std::string::npos ? "<no blank line>" : response.substr(blank + 4);
}

// Only the SHA-256 hex of the token goes into the row. The token itself is returned unchanged so
// the caller can present it with `bearer`.
std::string add_capability(const std::string& token, const std::string& label,
                           const std::string& line, const std::string& plan,
                           std::optional<std::int64_t> per_minute, bool single_use) {
  CapabilityValues v;
  v.kind = "cap";
  v.label = label;
  v.line = line;
  v.plan = plan;
  v.token_sha256 = qrm::sha256_hex(std::string_view(token));
  v.per_minute = per_minute;
  v.single_use = single_use;
  auto row = append_capability_row(v);
  EXPECT_TRUE(row.has_value()) << row.error();
  return token;
}

// Kills the child first, then drains its stderr until a read yields no more data. The result is
// what `start` and `door_line` already collected followed by what was still buffered.
std::string DoorProcess::stop() {
  child_.kill();
  std::string rest;
  while (true) {
    auto got = child_.read_stderr(rest, kSafety);
    if (!got || *got != platform::ReadOutcome::kData) break;
  }
  return err_ + rest;
}

// `DORSK_ROOT` comes first and the extra variables are appended after it. The loop stops at the
// first attempt that sets `port_`.
void DoorProcess::start(const std::string& root, const std::string& role, const Env& extra) {
  Env environment = {{"DORSK_ROOT", root}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const std::uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    platform::SpawnOptions options = test_support::clean_child(
        server_binary(), {"serve", "--http", address, "--role", role}, environment);
    options.pipe_stdin = false;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // Cleared on each attempt, so `stop` returns only the output of the child that was kept.
    err_.clear();
    // The line must match exactly, address included. Any other line must be the bind failure for
    // this same address, or the start fails outright.
    std::string line = door_line(*child);
    if (line == "tarnwick-mcp: the door is open on " + address +
                    " (POST / with a bearer capability; GET /health)") {
      child_ = std::move(*child);
      port_ = port;
      return;
    }
    // Lost the port to someone else between finding it free and binding it: try another.
    ASSERT_TRUE(line.starts_with("tarnwick-mcp: bind " + address + ": ")) << line;
    // The child that lost the port is killed before the next attempt spawns another.
    child->kill();
  }
  // Reached only after five lost races, while `port_` is still 0.
  ASSERT_NE(port_, 0) << "no free port in five attempts";
}

// Scans `err_` line by line from `from`, reading more stderr whenever no complete line is
// buffered. It returns the first line that starts with either prefix. If stderr ends first, it
// returns the unfinished remainder, which the assertions in `start` then print.
std::string DoorProcess::door_line(platform::Child& child) {
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = err_.find('\n', from);
    if (nl == std::string::npos) {
      auto got = child.read_stderr(err_, kSafety);
      if (!got || *got != platform::ReadOutcome::kData) return err_.substr(from);
      continue;
    }
    std::string line = err_.substr(from, nl - from);
    if (line.starts_with("tarnwick-mcp: the door is open on ") ||
        line.starts_with("tarnwick-mcp: bind ")) {
      return line;
    }
    from = nl + 1;
  }
}

}  // namespace tarnwick_mcp::testing
