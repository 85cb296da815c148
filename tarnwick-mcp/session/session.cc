#include "tarnwick-mcp/session/session.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/standard_streams.h"
#include "tarnwick-mcp/authority/answer.h"
#include "velmara-wire/jsonrpc.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Reads standard input in blocks and hands out one line at a time (without its line feed).
// A line over kMaxLineBytes is reported as too long and its bytes are discarded up to the
// next line feed, without being held in memory.
class LineReader {
 public:
  LineReader() = default;

  enum class Status { kLine, kTooLong, kEnd };

  Status next(std::string& line) {
    line.clear();
    bool too_long = false;
    while (true) {
      if (pos_ == len_ && !fill()) {
        // End of input: a last line without its line feed still counts.
        bool had_bytes = partial_;
        partial_ = false;
        if (too_long) return Status::kTooLong;
        return had_bytes ? Status::kLine : Status::kEnd;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      if (!too_long) {
        if (line.size() + take > kMaxLineBytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        partial_ = false;
        return too_long ? Status::kTooLong : Status::kLine;
      }
      partial_ = true;
    }
  }

 private:
  // A read error ends the session as the end of input does.
  bool fill() {
    pos_ = 0;
    auto n = platform::read_standard_input(buf_);
    len_ = n ? *n : 0;
    return len_ > 0;
  }

  char buf_[64 * 1024];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool partial_ = false;  // bytes of an unfinished line have been taken
};

constexpr std::string_view kToolsListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// One response and its line feed in a single write; a failed write drops the response.
void write_line(std::string text) {
  text += '\n';
  (void)platform::write_standard_output(text);
}

}  // namespace

void run_stdio_session(const ServerState& state, const PresentedLine& line,
                       std::optional<std::string> bearer) {
  std::optional<std::string_view> token;
  if (bearer) token = *bearer;
  auto reader = std::make_unique<LineReader>();
  std::string text;
  std::uint64_t mounts_seen = state.mounts->generation();
  while (true) {
    LineReader::Status status = reader->next(text);
    if (status == LineReader::Status::kEnd) return;
    if (status == LineReader::Status::kTooLong) {
      write_line(velmara::write_response(velmara::parse_error_response(
          "line longer than " + std::to_string(kMaxLineBytes) + " bytes")));
      continue;
    }
    std::string_view message = wire::trim(text);
    if (message.empty()) continue;
    auto parsed = wire::json_parse(message);
    if (!parsed) {
      write_line(velmara::write_response(velmara::parse_error_response(parsed.error())));
      continue;
    }
    if (auto response = answer_message(state, line, *parsed, token)) {
      write_line(std::move(*response));
    }
    // A mount or unmount changed the tools this server lists: the client is told after the
    // answer that made the change, and lists them again.
    if (const std::uint64_t now = state.mounts->generation(); now != mounts_seen) {
      mounts_seen = now;
      write_line(std::string(kToolsListChanged));
    }
  }
}

}  // namespace tarnwick_mcp
