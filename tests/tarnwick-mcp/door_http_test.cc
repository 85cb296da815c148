// The door's HTTP grammar without sockets: a scripted byte source stands in for the peer, so
// every limit is reached exactly at its boundary and every receive the reader makes is counted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarnwick-mcp/door/http.h"

namespace tarnwick_mcp {
namespace {

// Hands out its segments in order, each in receives of at most kReadChunk bytes and never two
// segments in one receive, then 0 for ever. Counts the receives that found a segment waiting.
class ScriptedSource : public ByteSource {
 public:
  // Segments are taken by value and moved in, so the source owns its script; an empty vector makes
  // the very first receive return 0.
  explicit ScriptedSource(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  std::size_t receive(std::span<char> into) override {
    // Skips used-up segments, empty ones included, before serving. With {"ab", "", "cd"} and a
    // large buffer, the first call returns 2 and the second returns 2 from "cd".
    while (next_ < segments_.size() && offset_ == segments_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    // Once the script is exhausted, served_ is not bumped. The counter therefore counts only
    // receives that delivered bytes, which the tests compare against.
    if (next_ == segments_.size()) return 0;
    const std::string& segment = segments_[next_];
    // Serves the smaller of the caller's span and what is left of the current segment, so one long
    // segment is cut into as many receives as the reader's buffer needs.
    const std::size_t n = std::min(into.size(), segment.size() - offset_);
    std::memcpy(into.data(), segment.data() + offset_, n);
    offset_ += n;
    ++served_;
    return n;
  }
  // Tests compare this with an exact count to show that the reader stopped asking once it had
  // enough.
  std::size_t served() const { return served_; }

 private:
  std::vector<std::string> segments_;
  // next_ indexes the segment being served and offset_ counts its bytes already handed out;
  // offset_ returns to 0 whenever next_ advances.
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::size_t served_ = 0;
};

// For tests that need only the result and not the receive count; the source is destroyed when the
// call returns.
std::expected<HttpRequest, ReadFailure> read(std::vector<std::string> segments) {
  ScriptedSource source(std::move(segments));
  return read_request(source);
}

TEST(DoorRequest, LinesAreSplitDecodedAndTheTerminatorFoundAcrossReceives) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> lines;
  };
  // The expected lines never include the blank line that ends the header. A bare line feed ends a
  // line just as CRLF does, and only the one carriage return directly before the line feed is
  // removed, so "GET /\r\r\n" yields "GET /\r".
  const std::vector<Case> cases = {
      {"one receive",
       {"GET /health HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"GET /health HTTP/1.1", "Host: a"}},
      {"terminator split 2+2", {"GET / HTTP/1.1\r\nA: b\r\n", "\r\n"}, {"GET / HTTP/1.1", "A: b"}},
      {"terminator split 1+3", {"GET / HTTP/1.1\r", "\n\r\n"}, {"GET / HTTP/1.1"}},
      {"terminator split 3+1", {"GET / HTTP/1.1\r\n\r", "\n"}, {"GET / HTTP/1.1"}},
      {"byte at a time", {"P", "O", "S", "T", "\r", "\n", "\r", "\n"}, {"POST"}},
      {"bare line feeds keep nothing else", {"GET /\nX: 1\r\n\r\n"}, {"GET /", "X: 1"}},
      {"one carriage return dropped", {"GET /\r\r\nX: 1\r\n\r\n"}, {"GET /\r", "X: 1"}},
      {"invalid UTF-8 replaced",
       {"GET /\xff\xc3 HTTP/1.1\r\n\r\n"},
       {"GET /\uFFFD\uFFFD HTTP/1.1"}},
      {"empty request line", {"\r\n\r\n"}, {""}},
  };
  // request_line() must equal the first entry of lines() in every case, including the empty
  // request line.
  for (const Case& c : cases) {
    auto request = read(c.segments);
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->lines(), c.lines) << c.name;
    EXPECT_EQ(request->request_line(), c.lines.front()) << c.name;
  }
}

TEST(DoorRequest, APeerThatEndsBeforeTheBlankLineGetsNothing) {
  // Covers no bytes at all, a request line alone, and a terminator cut off after its carriage
  // return; each gives kEnded, never a partial request.
  for (const std::vector<std::string>& segments : std::vector<std::vector<std::string>>{
           {}, {"GET /health HTTP/1.1\r\n"}, {"GET /health HTTP/1.1\r\n\r"}, {"\r\n\r"}}) {
    auto request = read(segments);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), ReadFailure::kEnded);
  }
}

TEST(DoorRequest, TheHeaderLimitIsMoreThanOneMebibyteWithoutTheBlankLine) {
  const std::string line = "GET /health HTTP/1.1\r\nX: ";
  // header_of(n) builds exactly n header bytes with no line end after the X value, so the blank
  // line can only come from a later segment; n must be at least line.size().
  auto header_of = [&](std::size_t bytes) { return line + std::string(bytes - line.size(), 'a'); };
  // Exactly the limit keeps the reader reading: the blank line may still come.
  auto at_limit = read({header_of(kMaxHeaderBytes), "\r\n\r\n"});
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->lines().size(), 2u);
  // Without the terminator, an at-limit header ends as kEnded rather than kTooLarge, so reaching
  // the limit alone is not a refusal.
  auto ended = read({header_of(kMaxHeaderBytes)});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), ReadFailure::kEnded);
  // One byte more, and the blank line that follows is never asked for.
  ScriptedSource over({header_of(kMaxHeaderBytes + 1), "\r\n\r\n"});
  auto refused = read_request(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReadFailure::kTooLarge);
  // Only the oversized segment is received, in ceil((kMaxHeaderBytes + 1) / kReadChunk) receives,
  // and the "\r\n\r\n" segment is never served. For instance, a limit of 10 with chunks of 4 would
  // give (11 + 3) / 4 = 3 receives.
  EXPECT_EQ(over.served(), (kMaxHeaderBytes + 1 + kReadChunk - 1) / kReadChunk);
  // The blank line arriving in the receive that crosses the limit still counts.
  auto crossing = read({header_of(kMaxHeaderBytes - 2) + "\r\n\r\n" + std::string(100, 'b')});
  EXPECT_TRUE(crossing.has_value());
}

TEST(DoorRequest, TheBodyLimitIsCheckedBeforeAnyBodyIsRead) {
  // The header ends with its blank line, so the body begins in the next segment and served() can
  // show whether any body bytes were pulled.
  auto header = [](std::uint64_t length) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string full(kMaxBodyBytes, 'x');
  auto accepted = read({header(kMaxBodyBytes), full});
  ASSERT_TRUE(accepted.has_value());
  // A length of exactly kMaxBodyBytes is accepted and read in full.
  EXPECT_EQ(accepted->declared_length(), kMaxBodyBytes);
  EXPECT_EQ(accepted->body(), full);

  ScriptedSource over({header(kMaxBodyBytes + 1), full + "x"});
  auto refused = read_request(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReadFailure::kTooLarge);
  // Only the header segment is served: the declared length is judged before the reader asks for
  // more, although the body is already waiting.
  EXPECT_EQ(over.served(), 1u) << "a body byte was received after the length was refused";
}

TEST(DoorRequest, TheBodyIsTheDeclaredBytesOrWhatArrived) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::string body;
  };
  // Declares 10 bytes; the cases vary how many arrive and in what pieces.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  // A peer stopping short yields a short body instead of a failure. The UTF-8 case sends 11 bytes:
  // "\xff", eight digits, then "\xe2\x82". Only the first 10 are read, so the lone "\xe2" becomes
  // the trailing U+FFFD and "\x82" is dropped. The literal is split so "\xff" cannot absorb the
  // following '2' as a hex digit.
  const std::vector<Case> cases = {
      {"all in one", {head + "0123456789"}, "0123456789"},
      {"in pieces", {head + "01", "234", "56789"}, "0123456789"},
      {"beyond the length is ignored", {head + "0123456789tail"}, "0123456789"},
      {"peer stops short", {head + "0123"}, "0123"},
      {"nothing arrives", {head}, ""},
      {"no length reads no body", {"POST / HTTP/1.1\r\n\r\n{\"a\":1}"}, ""},
      {"invalid UTF-8 replaced",
       {head + "\xff"
               "23456789\xe2\x82"},
       "\uFFFD23456789\uFFFD"},
  };
  for (const Case& c : cases) {
    auto request = read(c.segments);
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->body(), c.body) << c.name;
  }
}

TEST(DoorRequest, TheReaderStopsReceivingOnceTheBodyIsComplete) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  ScriptedSource source({head, "abcd", "never asked for"});
  auto request = read_request(source);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body(), "abcd");
  // One receive for the head and one for "abcd"; with four bytes in hand, the third segment is
  // never requested.
  EXPECT_EQ(source.served(), 2u);
}

TEST(DoorRequest, ContentLengthRules) {
  struct Case {
    std::vector<std::string> lines;
    std::uint64_t length;
  };
  // The name matches in any letter case, but it must start the line and be followed directly by
  // the colon. Spaces and tabs around the value are trimmed, and one leading plus and leading
  // zeros are allowed. Anything else, including a value past 18446744073709551615, gives 0. Only
  // the first Content-Length line counts, even when it is invalid.
  const std::vector<Case> cases = {
      {{"POST /", "Content-Length: 12"}, 12},
      {{"POST /", "Content-Length: +12"}, 12},
      {{"POST /", "content-length:12"}, 12},
      {{"POST /", "CONTENT-LENGTH: \t 12 \t"}, 12},
      {{"POST /", "Content-Length: 0012"}, 12},
      {{"POST /", "Content-Length: -5"}, 0},
      {{"POST /", "Content-Length: 12abc"}, 0},
      {{"POST /", "Content-Length: +"}, 0},
      {{"POST /", "Content-Length: ++12"}, 0},
      {{"POST /", "Content-Length: 1 2"}, 0},
      {{"POST /", "Content-Length:"}, 0},
      {{"POST /", "Content-Length: 18446744073709551615"}, 18446744073709551615ull},
      {{"POST /", "Content-Length: 18446744073709551616"}, 0},
      {{"POST /", "Content-Length: 99999999999999999999999"}, 0},
      {{"POST /", "Content-Length: 12", "Content-Length: 3"}, 12},
      {{"POST /", "Content-Length: x", "Content-Length: 3"}, 0},
      {{"POST /", " Content-Length: 12"}, 0},
      {{"POST /", "Content-Length : 12"}, 0},
      {{"POST /", "X-Content-Length: 12"}, 0},
      {{"POST /"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_length(c.lines), c.length) << ::testing::PrintToString(c.lines);
  }
  // Read from the wire: +12 reads twelve bytes; the lengths that read 0 read no body at all.
  for (const auto& [value, body] : std::vector<std::pair<std::string, std::string>>{
           {"+12", "{\"id\":12345}"}, {"-5", ""}, {"12abc", ""}, {"+", ""}}) {
    // The trailing JSON is exactly 12 bytes, so "+12" takes all of it, while lengths that parse to
    // 0 leave it unread.
    auto request = read({"POST / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n{\"id\":12345}"});
    ASSERT_TRUE(request.has_value()) << value;
    EXPECT_EQ(request->body(), body) << value;
  }
  // A length over 64 bits reads 0, so it is not refused as too large.
  auto overflow = read({"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"});
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(overflow->declared_length(), 0u);
  // The largest 64-bit value parses and exceeds kMaxBodyBytes, so it is refused. The value one
  // above it parses to 0 and is accepted with an empty body.
  auto largest = read({"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"});
  ASSERT_FALSE(largest.has_value());
  EXPECT_EQ(largest.error(), ReadFailure::kTooLarge);
}

TEST(DoorRouting, RoutesArePrefixesOfTheRawRequestLine) {
  // Routing compares case-sensitive byte prefixes, so "GET /healthz", "GET /dnxfoo" and "POSTAL"
  // still match. A leading space, a doubled space, a lowercase method or the shorter "GET /heal"
  // all fall to kOther.
  const std::vector<std::pair<std::string, Route>> cases = {
      {"GET /health HTTP/1.1", Route::kHealth},
      {"GET /healthz HTTP/1.1", Route::kHealth},
      {"GET /health", Route::kHealth},
      {"GET /dnx HTTP/1.1", Route::kDnx},
      {"GET /dnx?since=ab HTTP/1.1", Route::kDnx},
      {"GET /dnxfoo", Route::kDnx},
      {"POST / HTTP/1.1", Route::kPost},
      {"POST /anything HTTP/1.1", Route::kPost},
      {"POSTAL", Route::kPost},
      {"get /health HTTP/1.1", Route::kOther},
      {" GET /health HTTP/1.1", Route::kOther},
      {"GET  /health HTTP/1.1", Route::kOther},
      {"GET / HTTP/1.1", Route::kOther},
      {"GET /heal", Route::kOther},
      {"post / HTTP/1.1", Route::kOther},
      {"PUT / HTTP/1.1", Route::kOther},
      {"", Route::kOther},
  };
  for (const auto& [line, route] : cases) EXPECT_EQ(route_of(line), route) << line;
}

TEST(DoorRouting, BearerTokenIsTheFirstUsableBearerAuthorization) {
  using Lines = std::vector<std::string>;
  // The header name ignores case and allows spaces around itself and the colon. The scheme must be
  // "Bearer" exactly, followed by a space; a tab does not count. The token is trimmed at both ends
  // but keeps inner spaces and colons. Lines giving an empty token are skipped, and the first
  // usable one wins.
  const std::vector<std::pair<Lines, std::optional<std::string>>> cases = {
      {{"POST /", "Authorization: Bearer tok"}, "tok"},
      {{"POST /", "authorization:Bearer tok"}, "tok"},
      {{"POST /", "  AUTHORIZATION  :   Bearer   tok  "}, "tok"},
      {{"POST /", "Authorization: Basic dTpw", "Authorization: Bearer tok"}, "tok"},
      {{"POST /", "Authorization: Bearer", "Authorization: Bearer tok"}, "tok"},
      {{"POST /", "Authorization: Bearer first", "Authorization: Bearer second"}, "first"},
      {{"POST /", "Authorization: Bearer a:b c"}, "a:b c"},
      {{"POST /", "Authorization: Bearer"}, std::nullopt},
      {{"POST /", "Authorization: Bearer    "}, std::nullopt},
      {{"POST /", "Authorization: bearer tok"}, std::nullopt},
      {{"POST /", "Authorization: BEARER tok"}, std::nullopt},
      {{"POST /", "Authorization: Bearer\ttok"}, std::nullopt},
      {{"POST /", "Authorization: Basic dTpw"}, std::nullopt},
      {{"POST /", "Authorization Bearer tok"}, std::nullopt},
      {{"POST /", "X-Authorization: Bearer tok"}, std::nullopt},
      {{"POST /"}, std::nullopt},
  };
  for (const auto& [lines, token] : cases) {
    EXPECT_EQ(bearer_token(lines), token) << ::testing::PrintToString(lines);
  }
}

TEST(DoorRouting, ForwardedForIsTheFirstLinesFirstEntry) {
  using Lines = std::vector<std::string>;
  // The first matching line decides even when it is empty, so an empty value yields "" rather than
  // a later address. The value is cut at its first comma and trimmed. Unlike Content-Length, a
  // space before the name or the colon is accepted here.
  const std::vector<std::pair<Lines, std::optional<std::string>>> cases = {
      {{"POST /", "X-Forwarded-For: 10.0.0.9"}, "10.0.0.9"},
      {{"POST /", "x-forwarded-for:  10.0.0.9 , 10.0.0.1"}, "10.0.0.9"},
      {{"POST /", " X-FORWARDED-FOR : fe80::1"}, "fe80::1"},
      {{"POST /", "X-Forwarded-For: ", "X-Forwarded-For: 10.0.0.9"}, ""},
      {{"POST /", "X-Forwarded-For: ,10.0.0.9"}, ""},
      {{"POST /", "X-Forwarded-Host: 10.0.0.9"}, std::nullopt},
      {{"POST /"}, std::nullopt},
  };
  for (const auto& [lines, value] : cases) {
    EXPECT_EQ(forwarded_for(lines), value) << ::testing::PrintToString(lines);
  }
}

TEST(DoorResponse, BytesAreExact) {
  // Every response carries the same header lines in the same order and closes the connection; the
  // 11 in the first case is the byte length of {"ok":true}.
  EXPECT_EQ(http_response(200, R"({"ok":true})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Server: velmara-mobile\r\nConnection: close\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(http_response(202, ""),
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Server: velmara-mobile\r\nConnection: close\r\n\r\n");
  // The length counts bytes, not characters.
  EXPECT_TRUE(http_response(401, "é").starts_with(
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"));
  // Codes without a phrase of their own, here 404, 500 and 0, fall back to "Error".
  const std::vector<std::pair<std::uint16_t, std::string>> reasons = {{200, "OK"},
                                                                      {202, "Accepted"},
                                                                      {400, "Bad Request"},
                                                                      {401, "Unauthorized"},
                                                                      {405, "Method Not Allowed"},
                                                                      {413, "Payload Too Large"},
                                                                      {404, "Error"},
                                                                      {500, "Error"},
                                                                      {0, "Error"}};
  // The status line must embed the code and exactly the phrase that reason_phrase returns.
  for (const auto& [code, reason] : reasons) {
    EXPECT_EQ(reason_phrase(code), reason) << code;
    EXPECT_TRUE(http_response(code, "{}")
                    .starts_with("HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n"))
        << code;
  }
}

}  // namespace
}  // namespace tarnwick_mcp
