// The operator's first run (scripts/serve-demo, what `scripts/serve` runs without arguments)
// against the built server: the door it opens answers the capability it prints and refuses
// everyone else, the token is printed once and kept in no file, SIGINT ends it and its door,
// and a second run on the same root serves again with the lines it already had.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "door_process.h"
#include "server_process.h"
#include "tests/support/child_environment.h"

namespace tarnwick_mcp::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(10);

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The text between `before` and the next `until` after it; "" when either is missing.
std::string between(const std::string& text, const std::string& before, char until) {
  const std::size_t from = text.find(before);
  if (from == std::string::npos) return "";
  const std::size_t start = from + before.size();
  const std::size_t end = text.find(until, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// One run of the script on `root`, serving from start until stop().
class DemoRun {
 public:
  explicit DemoRun(const std::string& root) {
    // PATH only: the operator's chassis variables must not matter, and the script clears them.
    auto child = platform::Child::spawn(
        test_support::clean_child("/bin/bash", {SERVE_DEMO_SCRIPT, BUILD_DIR, root}));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    if (child) child_ = std::move(*child);
  }

  // Standard error up to the line that says the demo serves; false when it does not come.
  bool wait_until_serving() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (err_.find("serve-demo: serving until Ctrl-C\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = child_.read_stderr(err_, left);
      if (!got || *got != platform::ReadOutcome::kData) return false;
    }
    return true;
  }

  const std::string& err() const { return err_; }
  std::string token() const { return between(err_, "\"Authorization\": \"Bearer ", '"'); }
  std::uint16_t port() const {
    const std::string digits = between(err_, "\"url\": \"http://127.0.0.1:", '/');
    return digits.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(digits));
  }

  // SIGINT, as Ctrl-C sends it: the exit status within the time-out, nullopt past it.
  std::optional<platform::ExitStatus> interrupt() {
    EXPECT_EQ(::kill(child_.pid(), SIGINT), 0);
    auto ended = child_.wait(kStopLimit);
    EXPECT_TRUE(ended.has_value());
    if (!ended || !*ended) return std::nullopt;
    // What it said while stopping.
    while (true) {
      auto got = child_.read_stderr(err_, kStopLimit);
      if (!got || *got != platform::ReadOutcome::kData) break;
    }
    return **ended;
  }

 private:
  platform::Child child_;
  std::string err_;
};

std::string call(std::uint16_t port, const std::string& token, const std::string& message) {
  return round_trip(port, post(message, token.empty() ? "" : bearer(token)));
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"demo-test","version":"1"}}})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kDirectory =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"phone_dir","arguments":{}}})";

// Every file under root, read whole: none may hold the token.
void expect_no_file_holds(const std::string& root, const std::string& token) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
  }
}

TEST(ServeDemo, ServesTheTokenItPrintsAndStopsOnInterrupt) {
  TempRoot temp;
  const std::string root = temp.path() + "/demo-chassis";  // made by the script
  std::string first_token;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    DemoRun demo(root);
    ASSERT_TRUE(demo.wait_until_serving()) << demo.err();
    const std::string token = demo.token();
    const std::uint16_t port = demo.port();
    ASSERT_TRUE(token.starts_with("vm_")) << demo.err();
    ASSERT_NE(port, 0) << demo.err();
    // The secret is printed once, in the configuration, and only its hash is stored.
    EXPECT_EQ(occurrences(demo.err(), token), 1u) << demo.err();
    expect_no_file_holds(root, token);
    EXPECT_NE(demo.err().find("\"ORVANE_PHONE\": \"alice\""), std::string::npos) << demo.err();
    EXPECT_NE(demo.err().find("\"DORSK_ROOT\": \"" + root + "\""), std::string::npos) << demo.err();

    const std::string initialized = call(port, token, kInitialize);
    EXPECT_TRUE(initialized.starts_with("HTTP/1.1 200 ")) << initialized;
    EXPECT_NE(body_of(initialized).find(R"("name":"velmara-mobile/authority")"), std::string::npos)
        << initialized;
    // alice's capability is of plan fleet: the phone is hers, the gems are not.
    const std::string tools = body_of(call(port, token, kToolsList));
    EXPECT_NE(tools.find(R"("name":"phone_text")"), std::string::npos) << tools;
    EXPECT_EQ(tools.find(R"("name":"phone_enroll")"), std::string::npos) << tools;
    // Both demo lines stand in the directory, once each however often the demo ran.
    const std::string directory = body_of(call(port, token, kDirectory));
    EXPECT_NE(directory.find(R"("isError":false)"), std::string::npos) << directory;
    EXPECT_EQ(occurrences(directory, R"("name":"alice")"), 1u) << directory;
    EXPECT_EQ(occurrences(directory, R"("name":"bob")"), 1u) << directory;

    for (const std::string& other : {std::string(), std::string("vm_") + std::string(64, '0')}) {
      const std::string refused = call(port, other, kToolsList);
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
    }
    if (run == 1) {
      first_token = token;
    } else {
      EXPECT_NE(token, first_token);  // a fresh capability each run
    }

    auto ended = demo.interrupt();
    ASSERT_TRUE(ended.has_value()) << "still running after SIGINT: " << demo.err();
    EXPECT_TRUE(ended->success()) << demo.err();
    EXPECT_NE(demo.err().find("serve-demo: stopped\n"), std::string::npos) << demo.err();
    // The door ended with it: its port takes no connection any more.
    EXPECT_FALSE(platform::TcpConnection::connect(loopback(port), kSafety).has_value());
  }
}

}  // namespace
}  // namespace tarnwick_mcp::testing
