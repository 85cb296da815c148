// One seat that presents a capability and calls one tool through the frame, at a moment the
// test chooses: the racing seats of the capability-gate tests. `gate_caller TOOL` validates
// the token in VELMARA_CAP against caps.qrm of DORSK_ROOT (as the authority's door does), opens
// the authority's state, prints "ready", waits for a line on standard input, calls TOOL with
// no arguments and prints "ran " or "refused " followed by the answer's structured content.
// Exits 0 after answering, 1 when standard input ends before the line, 2 when the
// capability or the state cannot be had.
#include <array>
#include <string>
#include <string_view>

#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/frame/frame.h"
#include "tarnwick-mcp/startup/cli.h"
#include "wire/json.h"

namespace {

int fail(const std::string& message) {
  platform::write_standard_error("gate_caller: " + message + "\n");
  return 2;
}

// Reads until a line feed; false when the input ends or fails first.
bool await_line() {
  std::array<char, 64> buffer{};
  while (true) {
    auto n = platform::read_standard_input(buffer);
    if (!n || *n == 0) return false;
    if (std::string_view(buffer.data(), *n).find('\n') != std::string_view::npos) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  if (argc != 2) return fail("usage: gate_caller TOOL");
  auto token = platform::get_env("VELMARA_CAP");
  if (!token) return fail("no VELMARA_CAP");
  auto line = tarnwick_mcp::capability_presented_line(*token);
  if (!line) return fail(line.error());
  auto state = tarnwick_mcp::open_server_state(velmara::Role::kAuthority);
  if (!state) return fail(state.error());

  if (!platform::write_standard_output("ready\n")) return 1;
  if (!await_line()) return 1;
  velmara::ToolResult result =
      tarnwick_mcp::call_tool(*state, *line, argv[1], wire::JsonValue::object());
  if (!platform::write_standard_output((result.is_error ? "refused " : "ran ") +
                                       result.structured_content.value_or("") + "\n")) {
    return 1;
  }
  return 0;
}
