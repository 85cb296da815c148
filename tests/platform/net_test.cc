// TCP connections and address texts: every wait ends at its time-out, a vanished peer is an
// error value (never a signal), and address texts are read without any lookup.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform {
namespace {

using std::chrono::milliseconds;

TEST(AddressText, IpAndSocketAddressesAreReadWithoutLookup) {
  struct Case {
    const char* text;
    bool socket;         // parse_socket_address rather than parse_ip_address
    const char* expect;  // address_text (socket) or ip_text (ip) of the result; "" = refused
  };
  const Case cases[] = {
      {"10.1.2.3", false, "10.1.2.3"},
      {"::1", false, "::1"},
      {"fe80::1", false, "fe80::1"},
      {"10.1.2", false, ""},
      {"localhost", false, ""},
      {"[::1]", false, ""},
      {" 10.1.2.3", false, ""},
      {"", false, ""},
      {"10.1.2.3:7070", true, "10.1.2.3:7070"},
      {"10.1.2.3:+80", true, "10.1.2.3:80"},
      {"[::1]:80", true, "[::1]:80"},
      {"::1:80", true, ""},          // an unbracketed IPv6 host is ambiguous
      {"[10.1.2.3]:80", true, ""},   // brackets are for IPv6 only
      {"phonebook:7070", true, ""},  // a name, not an address
      {"10.1.2.3", true, ""},        // no port
      {"10.1.2.3:65536", true, ""},
      {"10.1.2.3:", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = c.socket ? parse_socket_address(c.text) : parse_ip_address(c.text);
    if (*c.expect == '\0') {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(c.socket ? address_text(*parsed) : ip_text(*parsed), c.expect);
  }
}

// A listener on a free loopback port and a client connected to it.
struct Pair {
  TcpListener listener;
  TcpConnection client;
  AcceptedConnection server;
};

Pair connected_pair() {
  auto loopback = parse_socket_address("127.0.0.1:0");
  auto listener = TcpListener::listen(*loopback);
  EXPECT_TRUE(listener.has_value());
  auto address = listener->local_address();
  auto client = TcpConnection::connect(*address, milliseconds(5000));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  auto server = listener->accept(milliseconds(5000));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
  return Pair{std::move(*listener), std::move(*client), std::move(*server)};
}

TEST(TcpConnection, BytesTravelBothWaysAndTheEndIsSeen) {
  Pair pair = connected_pair();
  EXPECT_EQ(ip_text(pair.server.peer), "127.0.0.1");
  EXPECT_EQ(pair.server.peer, *pair.client.local_address());
  EXPECT_EQ(*pair.client.peer_address(), *pair.listener.local_address());

  // More than a socket buffer holds, so sending has to wait for the reader.
  const std::string big(4 * 1024 * 1024, 'x');
  std::thread sender([&] {
    EXPECT_TRUE(pair.client.send_all(big, milliseconds(10000)).has_value());
    pair.client.shutdown_send();
  });
  std::string got;
  char buffer[8192];
  for (;;) {
    auto n = pair.server.connection.receive(buffer, milliseconds(10000));
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  sender.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST(TcpConnection, EveryWaitEndsAtItsTimeOut) {
  Pair pair = connected_pair();
  char buffer[16];
  auto received = pair.server.connection.receive(buffer, milliseconds(50));
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().code, ETIMEDOUT);

  // The peer never reads: sending ends once the buffers are full and the time-out passes.
  const std::string big(64 * 1024 * 1024, 'y');
  auto sent = pair.client.send_all(big, milliseconds(200));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code, ETIMEDOUT);

  auto accepted = pair.listener.accept(milliseconds(50));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().code, ETIMEDOUT);
}

TEST(TcpConnection, AVanishedPeerIsAnErrorValue) {
  Pair pair = connected_pair();
  pair.server.connection.close();
  // The first send may still be taken by the kernel; a later one meets the reset. No SIGPIPE
  // ends the test process on the way.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !pair.client.send_all(std::string(64 * 1024, 'z'), milliseconds(1000)).has_value();
  }
  EXPECT_TRUE(failed);

  auto listener = TcpListener::listen(*parse_socket_address("127.0.0.1:0"));
  auto address = *listener->local_address();
  listener = TcpListener::listen(*parse_socket_address("127.0.0.1:0"));  // the port is free now
  auto refused = TcpConnection::connect(address, milliseconds(5000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
}

}  // namespace
}  // namespace platform
