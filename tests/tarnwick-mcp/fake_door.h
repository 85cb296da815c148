// A stand-in for another chassis's door on 127.0.0.1: it answers every connection with what
// its answer function makes of the request, and keeps the requests in arrival order. A request
// is recorded before it is answered, so once a client has its reply the request is readable.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace tarnwick_mcp::testing {

class FakeDoor {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit FakeDoor(Answer answer);
  // Answers every request with the same reply bytes.
  explicit FakeDoor(std::string reply);
  ~FakeDoor();
  FakeDoor(const FakeDoor&) = delete;
  FakeDoor& operator=(const FakeDoor&) = delete;

  // "127.0.0.1:{port}".
  const std::string& address() const { return address_; }
  // Every request received so far, whole (head and body).
  std::vector<std::string> requests() const;
  // The bodies of those requests (what follows the blank line).
  std::vector<std::string> bodies() const;

 private:
  void serve();

  Answer answer_;
  std::optional<platform::TcpListener> listener_;
  std::string address_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// "HTTP/1.1 {status} X\r\nContent-Length: {n}\r\nConnection: close\r\n\r\n{body}".
std::string http_reply(int status, std::string_view body);

// An address on 127.0.0.1 where nothing listens (a port bound once, then released).
std::string closed_address();

// "{address} (-, this)": how a phonebook view of 127.0.0.1 without a scope displays.
std::string loopback_view(std::string_view address);

// dns.qrm rows naming `phonebook` at the addresses, written so that the views come out in the
// order given (within one route class the later row is nearer).
void point_phonebook(const std::string& root, const std::vector<std::string>& addresses);

}  // namespace tarnwick_mcp::testing
