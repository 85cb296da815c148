// The built server's HTTP door for the black-box tests: the server started as `serve --http` on
// a free loopback port, a raw client that checks every byte, and the capabilities its callers
// present.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "platform/process.h"
#include "server_process.h"

namespace tarnwick_mcp::testing {

// Every wait on the server is bounded by this; no test expects to come near it.
inline constexpr platform::Milliseconds kSafety = std::chrono::seconds(30);

platform::SocketAddress loopback(std::uint16_t port);
// A port nobody listens on at this moment (the server started on it may still lose a race for
// it, and is then started again).
std::uint16_t free_port();

// One connection of a raw client.
class Client {
 public:
  explicit Client(std::uint16_t port);
  // False when the server no longer takes bytes (it answered and closed, or reset).
  bool send(std::string_view bytes);
  void end_sending();
  // Everything the server sends until it closes its side.
  std::string receive_all();

 private:
  std::optional<platform::TcpConnection> connection_;
};

// The whole exchange: the request, the end of our side, the whole response.
std::string round_trip(std::uint16_t port, std::string_view request);
std::string post(std::string_view body, std::string_view headers);
std::string bearer(std::string_view token);
// The body of a response (everything after the blank line).
std::string body_of(const std::string& response);

// Appends a capability row presenting `line` under `plan` to the chassis root's caps.qrm: the
// token.
std::string add_capability(const std::string& token, const std::string& label,
                           const std::string& line, const std::string& plan,
                           std::optional<std::int64_t> per_minute = {}, bool single_use = false);

// The built server serving the door on a free loopback port, for the life of the object, with
// `extra` in its environment besides DORSK_ROOT.
class DoorProcess {
 public:
  DoorProcess(const std::string& root, const std::string& role, const Env& extra = {}) {
    start(root, role, extra);
  }
  std::uint16_t port() const { return port_; }
  int pid() const { return child_.pid(); }
  // What the server wrote on standard error since it started, once it has been stopped.
  std::string stop();

 private:
  void start(const std::string& root, const std::string& role, const Env& extra);
  // The line that says whether the door opened; a spoke says other things first (its start-up
  // pull).
  std::string door_line(platform::Child& child);

  platform::Child child_;
  std::uint16_t port_ = 0;
  std::string err_;
};

}  // namespace tarnwick_mcp::testing
