/*
 * Parses one HTTP request from a ByteSource and formats the door's responses. read_request grows
 * one buffer chunk by chunk until the CR LF CR LF terminator, splits the header block into lines
 * and reads Content-Length from them. It then keeps receiving until the declared body is in or the
 * source stops. The HttpRequest it returns keeps the buffer, the body offset and the length, so
 * body() decodes only when asked. The header helpers each scan the lines for the first matching
 * name, and http_response builds the whole reply with a fixed header set.
 */
#include "tarnwick-mcp/door/http.h"

#include <algorithm>
#include <limits>

#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Four bytes long, so a terminator split across two receives can begin at most three bytes before
// the new data, which is the back-step read_request uses when searching.
constexpr std::string_view kTerminator = "\r\n\r\n";

// Appends one receive to the buffer; false when the source has nothing more.
bool receive_chunk(ByteSource& source, std::string& buffer) {
  const std::size_t before = buffer.size();
  // The buffer grows by a full chunk so the source writes straight into it, and then shrinks to
  // what arrived: a 100-byte buffer becomes 8292, and a receive of 50 leaves 150. The min caps a
  // source that reports more than it was given.
  buffer.resize(before + kReadChunk);
  const std::size_t got =
      std::min(source.receive({buffer.data() + before, kReadChunk}), kReadChunk);
  buffer.resize(before + got);
  return got > 0;
}

std::vector<std::string> split_lines(std::string_view block) {
  // Decoding happens before splitting, so invalid bytes show up as replacement characters in the
  // lines, and every offset below is in the decoded text rather than the raw buffer.
  const std::string text = wire::utf8_with_replacement(block);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string::npos) {
      // The text after the last line feed becomes the final line even when it is empty, so a block
      // ending in a line feed yields a trailing empty string.
      lines.emplace_back(text, start);
      return lines;
    }
    std::size_t end = feed;
    // Only one carriage return directly before the feed is dropped: "a\r\r\n" keeps "a\r".
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text, start, end - start);
    start = feed + 1;
  }
}

// An unsigned decimal number with an optional leading '+'; 0 for anything else or on overflow.
std::uint64_t read_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value*10+digit against the maximum before computing it: at 1844674407370955161 a digit
    // 5 still fits, giving the 64-bit maximum, while a digit 6 returns 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The trimmed value of a "name: value" line whose trimmed name is `name` in any ASCII case.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!wire::ascii_iequals(wire::trim(line.substr(0, colon)), name)) return std::nullopt;
  return wire::trim(line.substr(colon + 1));
}

}  // namespace

std::expected<HttpRequest, ReadFailure> read_request(ByteSource& source) {
  HttpRequest request;
  std::string& buffer = request.buffer_;
  std::size_t terminator = std::string::npos;
  while (terminator == std::string::npos) {
    const std::size_t searched = buffer.size();
    // A source that stops before the blank line gives kEnded, even when part of a header block has
    // already arrived.
    if (!receive_chunk(source, buffer)) return std::unexpected(ReadFailure::kEnded);
    // Only the new bytes, and the three before them that may begin the terminator, are new.
    terminator = buffer.find(kTerminator, searched < 3 ? 0 : searched - 3);
    // The size is checked only while no terminator has been found, so the buffer can pass
    // kMaxHeaderBytes by up to one chunk before the request is refused.
    if (terminator == std::string::npos && buffer.size() > kMaxHeaderBytes) {
      return std::unexpected(ReadFailure::kTooLarge);
    }
  }
  request.lines_ = split_lines(std::string_view(buffer).substr(0, terminator));
  request.length_ = content_length(request.lines_);
  // The declared length is refused before any body byte is awaited, so the loop below never waits
  // for more than kMaxBodyBytes.
  if (request.length_ > kMaxBodyBytes) return std::unexpected(ReadFailure::kTooLarge);
  request.body_start_ = terminator + kTerminator.size();
  // Body bytes may already be in the buffer from the header receives. A source that stops early
  // leaves the body short, and the request is still returned.
  while (buffer.size() - request.body_start_ < request.length_) {
    if (!receive_chunk(source, buffer)) break;
  }
  return request;
}

std::string HttpRequest::body() const {
  const std::size_t arrived = buffer_.size() - body_start_;
  // A declared length of 10 with 4 bytes arrived takes 4, and a length of 3 with 8 arrived takes 3
  // and ignores the rest.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length_, arrived));
  return wire::utf8_with_replacement(std::string_view(buffer_).substr(body_start_, take));
}

std::uint64_t content_length(std::span<const std::string> lines) {
  constexpr std::string_view kName = "content-length:";
  for (const std::string& line : lines) {
    // Matches the raw start of the line, so a leading space or a space before the colon does not
    // count, unlike the trimmed match in header_value.
    if (line.size() < kName.size() || wire::ascii_lower(line.substr(0, kName.size())) != kName) {
      continue;
    }
    return read_length(wire::trim(std::string_view(line).substr(kName.size())));
  }
  return 0;
}

Route route_of(std::string_view request_line) {
  // Checked in this order, by bare prefix with no boundary, so "GET /dnxfoo" also routes to kDnx.
  if (request_line.starts_with("GET /dnx")) return Route::kDnx;
  if (request_line.starts_with("GET /health")) return Route::kHealth;
  if (request_line.starts_with("POST")) return Route::kPost;
  return Route::kOther;
}

std::optional<std::string> bearer_token(std::span<const std::string> lines) {
  constexpr std::string_view kScheme = "Bearer ";
  for (const std::string& line : lines) {
    auto value = header_value(line, "authorization");
    // The scheme must be exactly "Bearer " with one space. The value is already trimmed, so a bare
    // "Bearer" has no trailing space and is skipped.
    if (!value || !value->starts_with(kScheme)) continue;
    std::string_view token = wire::trim(value->substr(kScheme.size()));
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

std::optional<std::string> forwarded_for(std::span<const std::string> lines) {
  for (const std::string& line : lines) {
    auto value = header_value(line, "x-forwarded-for");
    if (!value) continue;
    // Without a comma, find returns npos and substr takes the whole value. Only the first address
    // of the first such header is kept.
    return std::string(wire::trim(value->substr(0, value->find(','))));
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

std::string http_response(std::uint16_t code, std::string_view body) {
  // Content-Length counts the body's bytes, and Connection: close matches the one request per
  // connection that the door serves.
  std::string out =
      "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason_phrase(code)) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nServer: velmara-mobile\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tarnwick_mcp
