// The HTTP client of this server: the one request a chassis makes of another chassis's door.
//
// Each exchange is one TCP connection: connect (kConnectTimeout), write the whole request
// (kSendTimeout), read until the peer closes (kReceiveTimeout per receive, at most
// kMaxReplyBytes in all), close. Addresses are "IP:PORT" texts read without any name lookup.
// Callable from any thread; nothing is shared between exchanges.
//
// Failure texts (shown as they stand):
//   "invalid authority address {address}"   the address is not IP:PORT
//   the system's error text                 connect, write or read failed (or timed out)
//   "authority reply exceeds {n} bytes"     the peer sent more than kMaxReplyBytes
//   "authority returned malformed HTTP"     no CR LF CR LF in the reply
//   "authority HTTP {code}"                 post_to_authority only: a status other than 200
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace tarnwick_mcp {

inline constexpr platform::Milliseconds kConnectTimeout{5000};
inline constexpr platform::Milliseconds kReceiveTimeout{30000};
// A stuck peer that stops reading must not hold the caller (and whatever it waits for) forever.
inline constexpr platform::Milliseconds kSendTimeout{30000};
// Replies are JSON-RPC answers and table pulls; anything larger is a hostile or broken peer.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

struct HttpReply {
  std::uint16_t status = 0;  // 0 when the status line carries no readable code
  std::string body;          // decoded as UTF-8 with replacement
};

struct ExchangeFailure {
  std::string text;
  std::uint16_t status = 0;  // the HTTP status of a reply other than 200; 0 for other failures
};

// POST / with the body and the token as the bearer; the body of a 200 reply.
[[nodiscard]] std::expected<std::string, ExchangeFailure> post_to_authority(
    std::string_view address, std::string_view body, std::string_view token);

// GET path (the capless pull); the status and body of any well-formed reply.
[[nodiscard]] std::expected<HttpReply, std::string> get_from_door(std::string_view address,
                                                                  std::string_view path);

// A raw reply split at its first CR LF CR LF: the status is the second whitespace-separated
// word of the first line read as an unsigned 16-bit number.
[[nodiscard]] std::expected<HttpReply, std::string> parse_http_reply(std::string_view raw);

// The whole exchange of request bytes for reply bytes, as described above.
[[nodiscard]] std::expected<std::string, std::string> exchange_with_door(std::string_view address,
                                                                         std::string_view request);

}  // namespace tarnwick_mcp
