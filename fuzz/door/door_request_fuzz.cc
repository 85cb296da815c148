// Reads a request from arbitrary bytes. The first input byte chooses how the rest arrives (in
// receives of 1 to 255 bytes, or as large as the reader asks for); the request read must not
// depend on it while the input stays under the header limit. Whatever is read must keep the
// reader's promises, and its body must survive a response written and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tarnwick-mcp/door/http.h"
#include "wire/text.h"

namespace {

using tarnwick_mcp::HttpRequest;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "door_request_fuzz: %s\n", what);
  std::abort();
}

class Source : public tarnwick_mcp::ByteSource {
 public:
  Source(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::size_t receive(std::span<char> into) override {
    if (into.size() > tarnwick_mcp::kReadChunk) fail("receive asked for more than a chunk");
    const std::size_t n = std::min({into.size(), step_, bytes_.size() - at_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

bool is_trimmed(std::string_view text) { return wire::trim(text).size() == text.size(); }

void check(const HttpRequest& request) {
  if (request.lines().empty()) fail("no request line");
  for (const std::string& line : request.lines()) {
    if (!wire::is_valid_utf8(line)) fail("a line is not UTF-8");
    if (line.find('\n') != std::string::npos) fail("a line holds a line feed");
  }
  if (request.declared_length() > tarnwick_mcp::kMaxBodyBytes) fail("length over the limit");
  if (tarnwick_mcp::content_length(request.lines()) != request.declared_length()) {
    fail("declared length differs from the lines'");
  }
  const std::string body = request.body();
  if (!wire::is_valid_utf8(body)) fail("body is not UTF-8");

  (void)tarnwick_mcp::route_of(request.request_line());
  if (auto token = tarnwick_mcp::bearer_token(request.lines())) {
    if (token->empty() || !is_trimmed(*token)) fail("token empty or untrimmed");
  }
  if (auto forwarded = tarnwick_mcp::forwarded_for(request.lines())) {
    if (forwarded->find(',') != std::string::npos || !is_trimmed(*forwarded)) {
      fail("forwarded entry holds a comma or blanks");
    }
  }

  // The response carrying the body reads back, as a request would, to the same body (while
  // replacement has not grown the body past the limit).
  if (body.size() > tarnwick_mcp::kMaxBodyBytes) return;
  const std::string response = tarnwick_mcp::http_response(200, body);
  Source again(response, tarnwick_mcp::kReadChunk);
  auto read_back = tarnwick_mcp::read_request(again);
  if (!read_back) fail("a response does not read back");
  if (read_back->body() != body) fail("a response's body reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? tarnwick_mcp::kReadChunk : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  Source source(bytes, step);
  auto request = tarnwick_mcp::read_request(source);
  if (request) check(*request);

  if (bytes.size() <= tarnwick_mcp::kMaxHeaderBytes) {
    Source whole(bytes, tarnwick_mcp::kReadChunk);
    auto reference = tarnwick_mcp::read_request(whole);
    if (reference.has_value() != request.has_value()) fail("the receives changed the outcome");
    if (reference &&
        (reference->lines() != request->lines() || reference->body() != request->body())) {
      fail("the receives changed the request");
    }
    if (!reference && reference.error() != request.error())
      fail("the receives changed the refusal");
  }
  return 0;
}
