/*
 * Builds the plain HTTP/1.1 requests one chassis makes of another's door, reads the whole reply
 * over a single connection, and splits it into status and body. post_to_authority and
 * get_from_door each compose a request with Connection: close, hand it to exchange_with_door, and
 * pass the raw bytes to parse_http_reply. Only post_to_authority turns a status other than 200
 * into a failure, and that failure carries the status.
 */
#include "tarnwick-mcp/authority/http_client.h"

#include <optional>

#include "chassis/environment.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Leading blanks are skipped first. For example, "HTTP/1.1 401 Unauthorized" skips "HTTP/1.1" and
// the blank after it, and the word ends before " Unauthorized", giving "401". A line with a single
// word yields an empty word.
std::optional<std::uint16_t> status_word(std::string_view line) {
  // The second whitespace-separated word: skip the first, then the blanks after it.
  std::size_t pos = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  while (pos < line.size() && !is_blank(line[pos])) ++pos;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  std::size_t end = pos;
  while (end < line.size() && !is_blank(line[end])) ++end;
  // A status is a port-sized decimal number; the same reading serves.
  return platform::parse_port(line.substr(pos, end - pos));
}

}  // namespace

std::expected<std::string, std::string> exchange_with_door(std::string_view address,
                                                           std::string_view request) {
  auto target = platform::parse_socket_address(address);
  if (!target) return std::unexpected("invalid authority address " + std::string(address));
  auto connection = platform::TcpConnection::connect(*target, kConnectTimeout);
  if (!connection) return std::unexpected(connection.error().message);
  if (auto sent = connection->send_all(request, kSendTimeout); !sent) {
    return std::unexpected(sent.error().message);
  }
  std::string reply;
  // The reply ends only when the peer closes (a zero-byte receive), which the Connection: close
  // header asks for; no Content-Length is read.
  char buffer[8192];
  for (;;) {
    auto n = connection->receive(buffer, kReceiveTimeout);
    if (!n) return std::unexpected(n.error().message);
    if (*n == 0) return reply;
    // The size check runs before the append, so the held reply never grows past kMaxReplyBytes.
    if (reply.size() + *n > kMaxReplyBytes) {
      return std::unexpected("authority reply exceeds " + std::to_string(kMaxReplyBytes) +
                             " bytes");
    }
    reply.append(buffer, *n);
  }
}

std::expected<HttpReply, std::string> parse_http_reply(std::string_view raw) {
  const std::size_t split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) {
    return std::unexpected(std::string("authority returned malformed HTTP"));
  }
  std::string_view head = raw.substr(0, split);
  std::string_view first_line = head.substr(0, head.find("\r\n"));
  HttpReply reply;
  // A status line without a readable code gives status 0, which post_to_authority then treats as a
  // status other than 200.
  reply.status = status_word(wire::utf8_with_replacement(first_line)).value_or(0);
  // The body is every byte after the first CR LF CR LF; any later CR LF CR LF stays inside the
  // body.
  reply.body = wire::utf8_with_replacement(raw.substr(split + 4));
  return reply;
}

std::expected<std::string, ExchangeFailure> post_to_authority(std::string_view address,
                                                              std::string_view body,
                                                              std::string_view token) {
  std::string request;
  // The 256 bytes allow for the fixed header text, so that the appends below seldom reallocate.
  request.reserve(256 + address.size() + token.size() + body.size());
  request.append("POST / HTTP/1.1\r\nHost: ")
      .append(address)
      .append("\r\nAuthorization: Bearer ")
      .append(token)
      .append("\r\nX-Velmara-Door: ")
      .append(chassis::chassis_name())
      .append("\r\nContent-Type: application/json\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\nConnection: close\r\n\r\n")
      .append(body);
  auto raw = exchange_with_door(address, request);
  if (!raw) return std::unexpected(ExchangeFailure{raw.error()});
  auto reply = parse_http_reply(*raw);
  if (!reply) return std::unexpected(ExchangeFailure{reply.error()});
  // The status travels with the failure so that callers can tell a 401 or 202 from other failures.
  if (reply->status != 200) {
    return std::unexpected(
        ExchangeFailure{"authority HTTP " + std::to_string(reply->status), reply->status});
  }
  return std::move(reply->body);
}

std::expected<HttpReply, std::string> get_from_door(std::string_view address,
                                                    std::string_view path) {
  // No Authorization header is sent: this pull is made without a capability.
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(address) +
                        "\r\nX-Velmara-Door: " + chassis::chassis_name() +
                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  auto raw = exchange_with_door(address, request);
  if (!raw) return std::unexpected(raw.error());
  return parse_http_reply(*raw);
}

}  // namespace tarnwick_mcp
