// Sockets and the system resolver over the POSIX socket calls.
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// Converts a system socket address; nullopt for a family this system does not speak.
std::optional<SocketAddress> from_native(const sockaddr* native, socklen_t length) {
  // Both layouts are copied into a local struct rather than read through a cast pointer, and each
  // branch requires the reported length to cover the whole struct. Because out starts zeroed, an
  // IPv4 result keeps its last 12 ip bytes at zero, so equality stays exact.
  SocketAddress out;
  if (native->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, native, sizeof v4);
    out.family = AddressFamily::kIpv4;
    std::memcpy(out.ip.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
    return out;
  }
  if (native->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, native, sizeof v6);
    out.family = AddressFamily::kIpv6;
    std::memcpy(out.ip.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
    out.scope_id = v6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

socklen_t to_native(const SocketAddress& address, sockaddr_storage& storage) {
  // The storage is zeroed first so the bytes past the copied struct are zero; the returned length
  // is what bind and connect are given, 16 for sockaddr_in on Linux.
  std::memset(&storage, 0, sizeof storage);
  if (address.family == AddressFamily::kIpv4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.ip.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
    return sizeof v4;
  }
  // Any family other than kIpv4 is built as IPv6, matching native_family.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_scope_id = address.scope_id;
  std::memcpy(&v6.sin6_addr, address.ip.data(), 16);
  std::memcpy(&storage, &v6, sizeof v6);
  return sizeof v6;
}

int native_family(AddressFamily family) {
  return family == AddressFamily::kIpv4 ? AF_INET : AF_INET6;
}

std::expected<Socket, OsError> open_socket(AddressFamily family, int type) {
  // SOCK_CLOEXEC is set in the same call that creates the socket, so no exec in another thread can
  // inherit it. The descriptor is adopted at once, so any later failure in a caller closes it.
  const int fd = ::socket(native_family(family), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return Socket::adopt(fd);
}

std::expected<void, OsError> bind_to(int fd, const SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = to_native(address, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<SocketAddress, OsError> local_address_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_os_error());
  }
  auto address = from_native(reinterpret_cast<const sockaddr*>(&storage), length);
  // A bound socket of a family from_native cannot convert is reported as EAFNOSUPPORT rather than
  // as a half-filled address.
  if (!address) return std::unexpected(os_error_from(EAFNOSUPPORT));
  return *address;
}

// Waits until fd is ready for events, at most timeout (ETIMEDOUT); EINTR restarts the wait
// with what is left of it.
std::expected<void, OsError> wait_ready(int fd, short events, Milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wait restarted after EINTR only gets what remains. A passed
  // deadline clamps to a poll of 0 ms, which still reports readiness that is already there.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    const int wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    // A positive count also covers POLLERR or POLLHUP, which poll reports even when not asked. The
    // caller's next recv, send or SO_ERROR read then surfaces the actual error.
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(os_error_from(ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

bool set_nonblocking(int fd) {
  // The current flags are read and O_NONBLOCK is ORed in, so other status flags survive. On false,
  // errno still holds fcntl's error, which callers turn into an OsError.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::optional<SocketAddress> parse_ip_address(std::string_view text) {
  // inet_pton wants a terminated string; an address text is short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  SocketAddress out;
  if (::inet_pton(AF_INET, terminated.c_str(), out.ip.data()) == 1) {
    out.family = AddressFamily::kIpv4;
    return out;
  }
  if (::inet_pton(AF_INET6, terminated.c_str(), out.ip.data()) == 1) {
    out.family = AddressFamily::kIpv6;
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  auto address = parse_ip_address(parts->host);
  if (!address) return std::nullopt;
  // IPv6 only in brackets (the last colon would be ambiguous without them), IPv4 never.
  const bool bracketed = text.front() == '[';
  if (bracketed != (address->family == AddressFamily::kIpv6)) return std::nullopt;
  address->port = parts->port;
  return address;
}

std::string ip_text(const SocketAddress& address) {
  // On failure inet_ntop returns null and the result is an empty string; address_text passes that
  // emptiness on.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(native_family(address.family), address.ip.data(), buffer, sizeof buffer) ==
      nullptr) {
    return {};
  }
  return buffer;
}

std::string address_text(const SocketAddress& address) {
  std::string host = ip_text(address);
  if (host.empty()) return {};
  const std::string port = std::to_string(address.port);
  if (address.family == AddressFamily::kIpv4) return host + ":" + port;
  // The zone goes inside the brackets, e.g. fe80::1 with scope 2 on port 80 gives
  // "[fe80::1%2]:80".
  if (address.scope_id != 0) host += "%" + std::to_string(address.scope_id);
  return "[" + host + "]:" + port;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one leading '+' is dropped, so "+80" gives 80 but "++80" and a lone "+" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The bound is checked after every digit, so the value never exceeds 655359 and cannot wrap.
    // For example, "65536" reaches 65536 on its last digit and is refused, while "065535" gives
    // 65535.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> split_host_port(std::string_view text) {
  // Splitting at the last colon makes "[::1]:80" give port "80" and host "[::1]". A bare "[::1]"
  // splits inside the brackets, and its port text "1]" fails parse_port.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Brackets are stripped only when both ends are present, so "[::1" keeps its stray bracket and
  // fails later as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), *port};
}

std::expected<SocketAddress, OsError> resolve_first_address(const std::string& host,
                                                            std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type; the order is the resolver's.
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV tells getaddrinfo that the decimal port text is a number, not a service name to
  // look up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
  if (status != 0) {
    // EAI_SYSTEM means errno holds the cause; any other resolver status becomes code 0 with
    // gai_strerror's text.
    if (status == EAI_SYSTEM && errno != 0) return std::unexpected(last_os_error());
    return std::unexpected(OsError{0, ::gai_strerror(status)});
  }
  std::optional<SocketAddress> first;
  // Only the first entry is converted. If its family is one from_native does not read, the result
  // is EAFNOSUPPORT even when later entries would have served.
  if (results != nullptr && results->ai_addr != nullptr) {
    first = from_native(results->ai_addr, results->ai_addrlen);
  }
  ::freeaddrinfo(results);
  if (!first) return std::unexpected(os_error_from(EAFNOSUPPORT));
  return *first;
}

std::expected<SocketAddress, OsError> resolve_address_text(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return std::unexpected(os_error_from(EINVAL));
  return resolve_first_address(parts->host, parts->port);
}

std::expected<SocketAddress, OsError> route_local_address(const SocketAddress& target) {
  auto socket = open_socket(target.family, SOCK_DGRAM);
  if (!socket) return std::unexpected(socket.error());
  // The default SocketAddress has an all-zero ip and port 0, so binding it gives the wildcard
  // address and a port of the system's choosing.
  SocketAddress wildcard;
  wildcard.family = target.family;
  if (auto bound = bind_to(socket->native_handle(), wildcard); !bound)
    return std::unexpected(bound.error());
  sockaddr_storage storage;
  const socklen_t length = to_native(target, storage);
  // A UDP connect only records the peer and picks a route, so EINTR is simply retried.
  for (;;) {
    if (::connect(socket->native_handle(), reinterpret_cast<const sockaddr*>(&storage), length) ==
        0)
      break;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  // The socket is destroyed on return, which closes it after its local address has been read.
  return socket->local_address();
}

// The source is left at -1 so that only one of the two objects ever closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Self-assignment would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  // Resetting to -1 makes a second close, or the destructor after close(), do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<SocketAddress, OsError> Socket::local_address() const {
  return local_address_of(fd_);
}

std::expected<TcpListener, OsError> TcpListener::listen(const SocketAddress& address, int backlog) {
  auto socket = open_socket(address.family, SOCK_STREAM);
  if (!socket) return std::unexpected(socket.error());
  const int on = 1;
  // SO_REUSEADDR has to be set before bind to affect it, and it lets a port held by connections in
  // TIME_WAIT be bound again. The listening socket itself stays blocking.
  if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(last_os_error());
  }
  if (auto bound = bind_to(socket->native_handle(), address); !bound)
    return std::unexpected(bound.error());
  if (::listen(socket->native_handle(), backlog) != 0) return std::unexpected(last_os_error());
  return TcpListener(std::move(*socket));
}

std::expected<AcceptedConnection, OsError> TcpListener::accept(
    std::optional<Milliseconds> timeout) {
  const int fd = socket_.native_handle();
  // With no timeout, the call blocks inside accept4 until a connection arrives. With a timeout,
  // poll waits first, so accept4 normally finds a connection queued.
  if (timeout) {
    if (auto ready = wait_ready(fd, POLLIN, *timeout); !ready)
      return std::unexpected(ready.error());
  }
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int connection = -1;
  do {
    connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) return std::unexpected(last_os_error());
  // The descriptor is adopted before set_nonblocking, so if that fails, owned closes the
  // connection on return.
  Socket owned = Socket::adopt(connection);
  // Every wait on the connection goes through poll; the descriptor itself never blocks.
  if (!set_nonblocking(connection)) return std::unexpected(last_os_error());
  SocketAddress peer;
  // If the peer's address cannot be converted, peer keeps its all-zero IPv4 default.
  if (auto known = from_native(reinterpret_cast<const sockaddr*>(&storage), length)) peer = *known;
  return AcceptedConnection{TcpConnection::adopt(std::move(owned)), peer};
}

std::expected<TcpConnection, OsError> TcpConnection::connect(const SocketAddress& address,
                                                             Milliseconds timeout) {
  auto socket = open_socket(address.family, SOCK_STREAM);
  if (!socket) return std::unexpected(socket.error());
  const int fd = socket->native_handle();
  // The socket is made non-blocking before connect, so the handshake can be bounded by wait_ready
  // instead of the system's own connect timeout.
  if (!set_nonblocking(fd)) return std::unexpected(last_os_error());
  sockaddr_storage storage;
  const socklen_t length = to_native(address, storage);
  // A connect that succeeds at once, as on loopback, skips the wait entirely.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINTR leaves the handshake running like EINPROGRESS; either way the outcome is read back
    // once the socket turns writable.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_os_error());
    if (auto ready = wait_ready(fd, POLLOUT, timeout); !ready)
      return std::unexpected(ready.error());
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
      return std::unexpected(last_os_error());
    }
    // SO_ERROR carries the handshake's result, e.g. ECONNREFUSED, once the socket turns writable.
    if (error != 0) return std::unexpected(os_error_from(error));
  }
  return TcpConnection(std::move(*socket));
}

std::expected<std::size_t, OsError> TcpConnection::receive(std::span<char> buffer,
                                                           Milliseconds timeout) {
  // An empty buffer returns 0 without touching the socket, which reads the same as the peer ending
  // its side.
  if (buffer.empty()) return 0;
  const int fd = socket_.native_handle();
  for (;;) {
    // recv is tried before any wait, so bytes already buffered return at once. The timeout limits
    // each wait, not the call as a whole.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    if (auto ready = wait_ready(fd, POLLIN, timeout); !ready) return std::unexpected(ready.error());
  }
}

std::expected<void, OsError> TcpConnection::send_all(std::string_view bytes, Milliseconds timeout) {
  const int fd = socket_.native_handle();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE. Each partial send
    // shrinks bytes, and the timeout applies afresh to every wait between pieces.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    if (auto ready = wait_ready(fd, POLLOUT, timeout); !ready)
      return std::unexpected(ready.error());
  }
  return {};
}

// A failed shutdown is ignored, e.g. ENOTCONN on a stream the peer has already reset.
void TcpConnection::shutdown_send() { (void)::shutdown(socket_.native_handle(), SHUT_WR); }

std::expected<SocketAddress, OsError> TcpConnection::peer_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(socket_.native_handle(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_os_error());
  }
  auto address = from_native(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!address) return std::unexpected(os_error_from(EAFNOSUPPORT));
  return *address;
}

std::expected<void, OsError> probe_listen(const std::string& host) {
  // Port 0 lets the system pick any free port. The listener is destroyed on return, so the socket
  // is closed right after listen succeeds.
  auto address = resolve_first_address(host, 0);
  if (!address) return std::unexpected(address.error());
  auto listener = TcpListener::listen(*address);
  if (!listener) return std::unexpected(listener.error());
  return {};
}

}  // namespace platform
