// The HTTP client against a one-shot door that records the request and sends a canned reply:
// the exact request bytes, and each way a reply can fail.
#include "tarnwick-mcp/authority/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "chassis/environment.h"
#include "platform/net.h"

namespace tarnwick_mcp {
namespace {

using std::chrono::milliseconds;

// Accepts one connection, reads the request (up to its blank line plus Content-Length bytes,
// or until the peer ends), answers `reply` and closes.
class OneShotDoor {
 public:
  explicit OneShotDoor(std::string reply) : reply_(std::move(reply)) {
    auto listener = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
    EXPECT_TRUE(listener.has_value());
    address_ = platform::address_text(*listener->local_address());
    // The listener is moved into the lambda's capture and serve takes it by reference, which is
    // why the lambda is mutable.
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve(l); });
  }
  // Joining here keeps the serving thread from outliving reply_ and request_, which it reads and
  // writes.
  ~OneShotDoor() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }
  // The request as received; read after the exchange has returned.
  const std::string& request() {
    // Joining before returning means serve has finished appending, so request_ holds everything
    // the door received.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(platform::TcpListener& listener) {
    auto accepted = listener.accept(milliseconds(10000));
    if (!accepted) return;
    char buffer[4096];
    for (;;) {
      // Reading stops once the blank line has arrived and the body is complete. For the POST test,
      // with the blank line at offset h and "Content-Length: 7", it stops when size ≥ h + 4 + 7. A
      // Content-Length found only after the blank line counts as 0.
      const std::size_t head = request_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t at = request_.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos || at > head ? 0 : std::stoul(request_.substr(at + 16));
        if (request_.size() >= head + 4 + length) break;
      }
      auto n = accepted->connection.receive(buffer, milliseconds(10000));
      // A failed or empty receive ends the read, but the canned reply is still sent, so a client
      // that half-closes still gets an answer.
      if (!n || *n == 0) break;
      request_.append(buffer, *n);
    }
    (void)accepted->connection.send_all(reply_, milliseconds(10000));
  }

  std::string reply_;
  std::string address_;
  std::string request_;
  std::thread thread_;
};

// 11 is the byte length of {"ok":true}. The expected request fixes the header order, and 7 is the
// length of {"a":1}.
TEST(HttpClient, PostCarriesTheExactRequestAndGivesTheBodyOf200) {
  OneShotDoor door("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  auto body = post_to_authority(door.address(), R"({"a":1})", "tok-123");
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(*body, R"({"ok":true})");
  EXPECT_EQ(door.request(),
            "POST / HTTP/1.1\r\nHost: " + door.address() +
                "\r\nAuthorization: Bearer tok-123\r\nX-Velmara-Door: " + chassis::chassis_name() +
                "\r\nContent-Type: application/json\r\nContent-Length: "
                "7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

// A 401 is not an error for get_from_door; it returns status and body. The reply has no
// Content-Length, yet everything after the blank line comes back as the body.
TEST(HttpClient, GetCarriesTheExactRequestAndGivesAnyStatus) {
  OneShotDoor door("HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"no\"}");
  auto reply = get_from_door(door.address(), "/dnx?since=ab");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"error":"no"})");
  EXPECT_EQ(door.request(), "GET /dnx?since=ab HTTP/1.1\r\nHost: " + door.address() +
                                "\r\nX-Velmara-Door: " + chassis::chassis_name() +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(HttpClient, FailedRepliesNameTheirCause) {
  struct Case {
    const char* reply;
    const char* text;
    std::uint16_t status;
  };
  // post_to_authority turns every non-200 reply into an error that carries the status. A missing
  // status code and 99999, which does not fit in 16 bits, both report status 0. A reply without a
  // blank line, or no reply at all, is malformed.
  const Case cases[] = {
      {"HTTP/1.1 500 Error\r\n\r\n{}", "authority HTTP 500", 500},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{}", "authority HTTP 401", 401},
      {"HTTP/1.1 200 OK\r\nno blank line", "authority returned malformed HTTP", 0},
      {"HTTP/1.1 OK\r\n\r\n{}", "authority HTTP 0", 0},
      {"HTTP/1.1 99999 Big\r\n\r\n{}", "authority HTTP 0", 0},
      {"", "authority returned malformed HTTP", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    OneShotDoor door(c.reply);
    auto body = post_to_authority(door.address(), "{}", "t");
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text, c.text);
    EXPECT_EQ(body.error().status, c.status);
  }
}

TEST(HttpClient, AddressesAreNeverLookedUpAndRefusalsAreTheSystemsText) {
  // A host name is refused as an invalid address rather than resolved.
  auto named = post_to_authority("phonebook:7070", "{}", "t");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().text, "invalid authority address phonebook:7070");

  // A port with no listener: bound once, then released.
  std::string address;
  {
    auto listener = platform::TcpListener::listen(*platform::parse_socket_address("127.0.0.1:0"));
    address = platform::address_text(*listener->local_address());
  }
  // The listener closed at the end of the block above, so nothing listens on the port, and the
  // error is the system's own refusal text.
  auto refused = get_from_door(address, "/dnx");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Connection refused");
}

TEST(HttpClient, AReplyIsReadWithReplacementOfInvalidUtf8) {
  // The byte 0xFF can never start UTF-8, so it becomes U+FFFD (EF BF BD) and the bytes after it
  // are kept.
  auto reply = parse_http_reply("HTTP/1.1 200 OK\r\n\r\n\xff{}");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\xEF\xBF\xBD{}");
}

}  // namespace
}  // namespace tarnwick_mcp
