// The door's HTTP grammar: reading one request from a byte source, the words the door routes
// on, the header values it reads, and the exact bytes of every response.
//
// Pure: no sockets, clocks or tables. The reader pulls bytes through ByteSource, so the socket
// (with its time-outs) is one implementation and a test or a fuzzer is another. Everything here
// is reentrant and may be called from any thread.
//
// The door speaks a minimal HTTP/1.1: one request per connection, no keep-alive, no chunked
// encoding, the body sized by Content-Length alone. Every length read from the wire is checked
// against the limits below before it sizes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_mcp {

// Bytes asked of the source per receive.
inline constexpr std::size_t kReadChunk = 8192;
// A buffer holding more than this without the blank line is refused (413).
inline constexpr std::size_t kMaxHeaderBytes = 1048576;
// A declared body longer than this is refused (413) before any of it is read.
inline constexpr std::uint64_t kMaxBodyBytes = 4194304;

// Where a request's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `into` with up to into.size() bytes and returns how many. 0 means no
  // more will come: the peer ended, or the receive failed or ran out of time.
  virtual std::size_t receive(std::span<char> into) = 0;
};

// Why no request came out of a connection.
enum class ReadFailure {
  kEnded,     // the peer ended, or a receive failed, before the blank line: answer nothing
  kTooLarge,  // header block or declared body over its limit: answer 413 with "{}"
};

class HttpRequest;

// Reads one request: receives until the blank line (CR LF CR LF), then until the declared body
// has arrived or the source stops. Memory is bounded by the limits above plus one chunk.
[[nodiscard]] std::expected<HttpRequest, ReadFailure> read_request(ByteSource& source);

// One request as read: the received bytes and where its parts lie in them. The body stays in
// the buffer it arrived in until body() decodes it.
class HttpRequest {
 public:
  // The header block's lines, decoded as UTF-8 with replacement, split at line feeds, one
  // carriage return before each line feed dropped. The first is the request line.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& request_line() const { return lines_.front(); }
  // The declared length (Content-Length), at most kMaxBodyBytes.
  std::uint64_t declared_length() const { return length_; }
  // The body: the declared number of bytes after the blank line, or as many as arrived when
  // the peer stopped short; bytes beyond the declared length are ignored. UTF-8 with
  // replacement.
  std::string body() const;

 private:
  friend std::expected<HttpRequest, ReadFailure> read_request(ByteSource& source);
  std::string buffer_;
  std::size_t body_start_ = 0;
  std::uint64_t length_ = 0;
  std::vector<std::string> lines_;
};

// The declared body length of a header block's lines: the first line that, lower-cased in
// ASCII, begins with "content-length:" gives it; the rest of that line, trimmed, read as an
// unsigned decimal number with an optional leading '+'. A lone sign, any other character, an
// empty value or a value over 64 bits reads 0, and so does a block without such a line.
std::uint64_t content_length(std::span<const std::string> lines);

// What a request line asks for, matched by case-sensitive prefix on the raw line.
enum class Route {
  kDnx,     // "GET /dnx": the name table for spokes
  kHealth,  // "GET /health", and anything that merely begins so ("GET /healthz")
  kPost,    // "POST": a JSON-RPC message with a bearer capability; the path is not examined
  kOther,   // everything else: 405
};
Route route_of(std::string_view request_line);

// The capability of the first `Authorization` line (name trimmed, any ASCII case) whose trimmed
// value begins with "Bearer " (exactly so) and has something left after trimming the rest.
// Lines of another scheme, and a bare "Bearer", are skipped. Nothing when no line qualifies.
std::optional<std::string> bearer_token(std::span<const std::string> lines);

// The value of the first `X-Forwarded-For` line (name trimmed, any ASCII case) up to its first
// comma, trimmed; nothing when there is no such line. The text may be empty or not an address:
// the caller reads it.
std::optional<std::string> forwarded_for(std::span<const std::string> lines);

// "OK", "Accepted", "Bad Request", "Unauthorized", "Method Not Allowed", "Payload Too Large";
// "Error" for any other code.
std::string_view reason_phrase(std::uint16_t code);

// The response, exactly: status line, Content-Type application/json, Content-Length,
// Server velmara-mobile, Connection close, blank line, body.
std::string http_response(std::uint16_t code, std::string_view body);

}  // namespace tarnwick_mcp
