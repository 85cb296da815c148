// Network addresses and sockets: the system resolver, the route check (a UDP connect that sends
// nothing) and TCP listeners.
//
// Addresses travel as SocketAddress values, so no caller sees an OS structure. Sockets are
// owned by move-only objects that close them when they die. Every function may be called from
// any thread; one socket object is not to be used from two threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"

namespace platform {

enum class AddressFamily : std::uint8_t { kIpv4, kIpv6 };

// An IPv4 or IPv6 socket address. ip holds 4 bytes (IPv4) or 16 (IPv6) in network order; the
// rest stays zero, so two addresses compare equal exactly when family, ip, port and scope do.
struct SocketAddress {
  AddressFamily family = AddressFamily::kIpv4;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 zone index; 0 for none

  std::span<const std::uint8_t> ip_bytes() const {
    return {ip.data(), family == AddressFamily::kIpv4 ? 4u : 16u};
  }
  bool operator==(const SocketAddress&) const = default;
};

// "10.1.2.3:7070", "[::1]:80" (a zone as "%index").
std::string address_text(const SocketAddress& address);

// A "host:port" text split at its last ':' (so "[v6]:port" and "name:port" both split); a host
// written "[...]" loses its brackets. nullopt when there is no ':' or the port is not one of
// parse_port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view text);

// One or more decimal digits, optionally after a single '+', whose value fits 16 bits (leading
// zeros allowed; no blanks, no other sign).
std::optional<std::uint16_t> parse_port(std::string_view text);

// The system resolver (getaddrinfo): the first socket address it returns for host (a name, an
// IPv4 literal or an unbracketed IPv6 literal) and port. A resolver failure is an OsError
// whose code is 0 unless the resolver reported a system error, with the resolver's text.
[[nodiscard]] std::expected<SocketAddress, OsError> resolve_first_address(const std::string& host,
                                                                          std::uint16_t port);
// resolve_first_address of split_host_port(text); a text that does not split is EINVAL.
[[nodiscard]] std::expected<SocketAddress, OsError> resolve_address_text(std::string_view text);

// The route check: opens a UDP socket bound to the wildcard address of target's family,
// connects it to target (which only selects a route; nothing is sent), and returns the local
// address the system chose. The socket is closed before returning.
[[nodiscard]] std::expected<SocketAddress, OsError> route_local_address(
    const SocketAddress& target);

// An IP address written as text, read without any name lookup: dotted-quad IPv4
// ("10.1.2.3") or IPv6 in any form inet_pton reads ("::1", "fe80::1"), with no brackets, zone
// or port. The port of the result is 0.
std::optional<SocketAddress> parse_ip_address(std::string_view text);
// An IP socket address written as text, read without any name lookup: "a.b.c.d:port" or
// "[v6]:port" (port as parse_port).
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The address alone in its usual text form: "10.1.2.3", "::1".
std::string ip_text(const SocketAddress& address);

// Whether this machine can listen on host (an address or name) at a free port: opens a
// listening TCP socket on the first address of host port 0 and closes it at once.
[[nodiscard]] std::expected<void, OsError> probe_listen(const std::string& host);

// An owned socket descriptor, closed when the object dies.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Takes ownership of an open descriptor.
  static Socket adopt(int fd) { return Socket(fd); }

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  // The address the socket is bound to (its port chosen by the system after binding port 0).
  [[nodiscard]] std::expected<SocketAddress, OsError> local_address() const;
  void close();

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

using Milliseconds = std::chrono::milliseconds;

// A connected TCP stream (close-on-exec). Every wait has a time-out: a receive or send that
// cannot proceed within it fails with ETIMEDOUT ("Connection timed out"). Sending never
// raises SIGPIPE; a peer that went away is EPIPE or ECONNRESET.
class TcpConnection {
 public:
  // Connects to address, waiting at most timeout for the handshake.
  [[nodiscard]] static std::expected<TcpConnection, OsError> connect(const SocketAddress& address,
                                                                     Milliseconds timeout);
  static TcpConnection adopt(Socket socket) { return TcpConnection(std::move(socket)); }

  // Receives up to buffer.size() bytes, waiting at most timeout for the first of them. 0 means
  // the peer ended its side (or buffer is empty).
  [[nodiscard]] std::expected<std::size_t, OsError> receive(std::span<char> buffer,
                                                            Milliseconds timeout);
  // Sends every byte, waiting at most timeout for the socket to take each piece.
  [[nodiscard]] std::expected<void, OsError> send_all(std::string_view bytes, Milliseconds timeout);
  // Ends our side of the stream (the peer reads its end); receiving stays possible.
  void shutdown_send();
  [[nodiscard]] std::expected<SocketAddress, OsError> peer_address() const;
  [[nodiscard]] std::expected<SocketAddress, OsError> local_address() const {
    return socket_.local_address();
  }
  bool is_open() const { return socket_.is_open(); }
  void close() { socket_.close(); }

 private:
  explicit TcpConnection(Socket socket) : socket_(std::move(socket)) {}
  Socket socket_;
};

// A connection taken from a listener, with the peer's address (IPv4 0.0.0.0 port 0 when the
// system could not say).
struct AcceptedConnection {
  TcpConnection connection;
  SocketAddress peer;
};

// A listening TCP socket (SO_REUSEADDR, close-on-exec).
class TcpListener {
 public:
  [[nodiscard]] static std::expected<TcpListener, OsError> listen(const SocketAddress& address,
                                                                  int backlog = 128);
  [[nodiscard]] std::expected<SocketAddress, OsError> local_address() const {
    return socket_.local_address();
  }
  // Takes the next connection, waiting at most timeout (ETIMEDOUT), or without end when
  // timeout is absent. A connection the peer aborted before it was taken is an error the
  // caller skips like any other failed accept.
  [[nodiscard]] std::expected<AcceptedConnection, OsError> accept(
      std::optional<Milliseconds> timeout = std::nullopt);

 private:
  explicit TcpListener(Socket socket) : socket_(std::move(socket)) {}
  Socket socket_;
};

}  // namespace platform
