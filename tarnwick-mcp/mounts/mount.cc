// One mounted child: starting it, the handshake, and the line-by-line exchanges with it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chassis/environment.h"
#include "platform/system.h"
#include "tarnwick-mcp/mounts/mounts.h"

namespace tarnwick_mcp {
namespace {

// An exchange reads in slices no longer than this, so that a release is noticed quickly.
constexpr std::chrono::milliseconds kReleaseCheck{100};

// These are sent as protocolVersion and clientInfo in the initialize request of each handshake.
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kClientName = "velmara-mobile";
constexpr std::string_view kClientVersion = "0.3.0";

// Seconds for the messages: whole seconds when the limit is whole, else with a fraction.
std::string seconds_text(std::chrono::milliseconds limit) {
  // std::to_string on a double gives six decimals, so 1500 ms becomes "1.500000" and then "1.5"
  // once trailing zeros are stripped. 2000 ms gives "2".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  std::string text = std::to_string(static_cast<double>(limit.count()) / 1000.0);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

std::int64_t deadline_after(std::chrono::milliseconds limit) {
  // The deadline is on the monotonic clock in microseconds, so wall-clock changes cannot move it.
  return platform::monotonic_us() + limit.count() * 1000;
}

std::chrono::milliseconds left_until(std::int64_t deadline_us) {
  const std::int64_t left = deadline_us - platform::monotonic_us();
  // Rounds up to whole milliseconds, so 1 µs left becomes 1 ms. Only a deadline already passed
  // yields 0.
  return std::chrono::milliseconds(left <= 0 ? 0 : (left + 999) / 1000);
}

// Whether a parsed line answers the request `id`: an object whose `id` is that number.
bool answers(const wire::JsonValue& message, std::uint64_t id) {
  const wire::JsonValue* got = wire::json_member(message, "id");
  if (!got) return false;
  std::optional<double> number = got->as_number();
  // The id is compared as a number, so a reply with the string id "1" does not answer request 1.
  return number && *number == static_cast<double>(id);
}

}  // namespace

std::string sanitise_mount_name(std::string_view name) {
  std::string out(name);
  // Works byte by byte: each byte outside [A-Za-z0-9_-] becomes '_', so a two-byte "é" turns into
  // "__".
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::string child_tool_name(const wire::JsonValue& tool) {
  const wire::JsonValue* name = wire::json_member(tool, "name");
  // A tool with no name, or a name that is not a string, gives an empty name.
  return name && name->as_string() ? *name->as_string() : std::string();
}

std::string resolve_mount_command(std::string_view cmd) {
  const std::string text(cmd);
  // A command with a slash is kept as is when absolute, and otherwise joined to the chassis root:
  // "bin/x" becomes "<root>/bin/x". A bare name is looked up on PATH, and an unfound name is
  // returned unchanged for spawn to report.
  if (text.find('/') != std::string::npos) {
    if (text.front() == '/') return text;
    return chassis::chassis_root() + "/" + text;
  }
  if (auto found = platform::find_on_path(text, platform::get_env("PATH").value_or(""))) {
    return *found;
  }
  return text;
}

Mount::Mount(std::string name, std::string command, std::string program,
             std::vector<std::string> args, platform::Child child, MountLimits limits)
    : name_(std::move(name)),
      command_(std::move(command)),
      program_(std::move(program)),
      args_(std::move(args)),
      limits_(limits),
      child_(std::move(child)) {
  // The pid is cached in an atomic so child_pid can read it without the exchange lock; end_child
  // sets it to 0.
  pid_ = child_.pid();
}

// Destroying a Mount always releases it, which ends its child.
Mount::~Mount() { release(); }

std::expected<std::shared_ptr<Mount>, std::string> Mount::start(std::string name, std::string cmd,
                                                                std::vector<std::string> args,
                                                                MountLimits limits) {
  platform::SpawnOptions options;
  options.program = resolve_mount_command(cmd);
  options.args = args;
  options.working_directory = chassis::chassis_root();
  // The child's stderr is neither piped nor kept; only its stdout is read for replies.
  options.pipe_stderr = false;
  options.discard_stderr = true;
  auto child = platform::Child::spawn(options);
  if (!child) return std::unexpected("spawn " + cmd + ": " + child.error().message);

  std::string program = options.program;
  std::shared_ptr<Mount> mount(new Mount(std::move(name), std::move(cmd), std::move(program),
                                         std::move(args), std::move(*child), limits));
  // A failure from here on drops `mount`, whose destructor ends the child.
  wire::JsonValue client_info = wire::JsonValue::object();
  client_info.add("name", kClientName).add("version", kClientVersion);
  wire::JsonValue init = wire::JsonValue::object();
  init.add("protocolVersion", kProtocolVersion)
      .add("capabilities", wire::JsonValue::object())
      .add("clientInfo", std::move(client_info));
  // exchange and write_line expect exchange_ to be held. Holding it across the whole handshake
  // also makes a release wait until the handshake stops.
  std::lock_guard hold(mount->exchange_);
  // The handshake runs in order: the initialize request, the initialized notification, then
  // tools/list. Each step is bounded by the handshake limit.
  if (auto answered = mount->exchange("initialize", std::move(init), limits.handshake); !answered) {
    return std::unexpected(std::move(answered.error()));
  }
  if (auto sent = mount->write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                    limits.handshake);
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto listed = mount->exchange("tools/list", wire::JsonValue::object(), limits.handshake);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // A reply without a tools array leaves tools_ empty, and the mount is still returned.
  if (const wire::JsonValue* tools = wire::json_member(*listed, "tools")) {
    if (const wire::JsonArray* array = tools->as_array()) mount->tools_ = *array;
  }
  return mount;
}

// Returns 0 once the child has been ended.
int Mount::child_pid() const { return pid_.load(); }

std::vector<std::string> Mount::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  // Gives one name per listed tool, in the child's order, with an empty name for nameless entries.
  for (const wire::JsonValue& tool : tools_) names.push_back(child_tool_name(tool));
  return names;
}

std::expected<wire::JsonValue, std::string> Mount::request(std::string_view method,
                                                           wire::JsonValue params) {
  // Only one exchange runs at a time on a mount, and calls use the call limit rather than the
  // handshake one.
  std::lock_guard hold(exchange_);
  return exchange(method, std::move(params), limits_.call);
}

std::expected<void, std::string> Mount::notify(std::string_view method) {
  std::lock_guard hold(exchange_);
  // A notification gets no reply, so only the write happens, under the same lock and call limit as
  // a request.
  if (ended_) return std::unexpected(std::string(kMountClosed));
  wire::JsonValue message = wire::JsonValue::object();
  message.add("jsonrpc", "2.0").add("method", method);
  return write_line(wire::json_write(message), limits_.call);
}

std::expected<void, std::string> Mount::write_line(const std::string& line,
                                                   std::chrono::milliseconds limit) {
  auto written = child_.write_stdin(line + "\n", limit);
  if (written) return {};
  // A child that stopped reading its input (or took none in time) cannot be talked to again.
  // A closed input is a child that has ended (or is ending): the same answer whether the write
  // or the read after it is the first to find out.
  std::string text = written.error().code == ETIMEDOUT
                         ? "mounted mcp took no request within " + seconds_text(limit) +
                               "s; the mount is dead and its child was ended"
                     : written.error().code == EPIPE ? std::string(kMountClosed)
                                                     : written.error().message;
  // Any failed write ends the child, so every later exchange gets kMountClosed.
  end_child();
  return std::unexpected(std::move(text));
}

std::expected<wire::JsonValue, std::string> Mount::exchange(std::string_view method,
                                                            wire::JsonValue params,
                                                            std::chrono::milliseconds limit) {
  // The caller must hold exchange_. Ids start at 1 and rise by one per request, including the two
  // sent in the handshake.
  if (ended_ || releasing_.load()) return std::unexpected(std::string(kMountClosed));
  const std::uint64_t id = ++requests_;
  wire::JsonValue message = wire::JsonValue::object();
  message.add("jsonrpc", "2.0")
      .add("id", id)
      .add("method", method)
      .add("params", std::move(params));
  // The deadline is taken before the write, so time spent writing comes out of the time left for
  // the reply.
  const std::int64_t deadline = deadline_after(limit);
  if (auto sent = write_line(wire::json_write(message), limit); !sent) {
    return std::unexpected(std::move(sent.error()));
  }

  // Once bytes are scanned they are never searched again for a line feed; the count resets
  // whenever a line is cut out.
  std::size_t scanned = 0;  // bytes of pending_ known to hold no line feed
  while (true) {
    // Whole lines already read first: one read can bring several.
    while (true) {
      const void* nl = std::memchr(pending_.data() + scanned, '\n', pending_.size() - scanned);
      if (!nl) break;
      const std::size_t end = static_cast<const char*>(nl) - pending_.data();
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      scanned = 0;
      auto parsed = wire::json_parse(line);
      // Lines that fail to parse or answer another id are dropped, and the search goes on through
      // the rest of pending_.
      if (!parsed || !answers(*parsed, id)) continue;  // log lines, notifications, other ids
      if (const wire::JsonValue* error = wire::json_member(*parsed, "error")) {
        // A JSON-RPC error becomes the error text as the error object's JSON; a reply with neither
        // member gives an empty JsonValue.
        return std::unexpected(wire::json_write(*error));
      }
      const wire::JsonValue* result = wire::json_member(*parsed, "result");
      return result ? *result : wire::JsonValue();
    }
    scanned = pending_.size();
    // The length cap is checked only when no line feed is pending, so it bounds one unfinished
    // line. Whole lines that come before it were already consumed.
    if (pending_.size() > limits_.max_line_bytes) {
      end_child();
      return std::unexpected("mounted mcp wrote a line longer than " +
                             std::to_string(limits_.max_line_bytes) +
                             " bytes; the mount is dead and its child was ended");
    }
    // release sets releasing_ before taking the lock, so an exchange in progress sees it after at
    // most one read slice and gives way.
    if (releasing_.load()) {
      end_child();
      return std::unexpected(std::string(kMountClosed));
    }
    const std::chrono::milliseconds left = left_until(deadline);
    if (left.count() == 0) {
      end_child();
      return std::unexpected("mounted mcp gave no answer within " + seconds_text(limit) +
                             "s; the mount is dead and its child was ended");
    }
    // Each read waits at most 100 ms, or less when the deadline is closer.
    auto read = child_.read_stdout(pending_, std::min(left, kReleaseCheck));
    if (!read) {
      std::string text = read.error().message;
      end_child();
      return std::unexpected(std::move(text));
    }
    if (*read == platform::ReadOutcome::kEnd) {
      end_child();
      return std::unexpected(std::string(kMountClosed));
    }
  }
}

void Mount::end_child() {
  // Ending is idempotent. The buffer is cleared and its memory freed, and both pipes are closed
  // before the kill.
  if (ended_) return;
  ended_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  child_.close_stdin();
  child_.close_stdout();
  // Harmless for a child that already ended; it is reaped either way.
  (void)child_.kill();
  pid_ = 0;
}

void Mount::release() {
  // Setting the flag before locking lets an exchange that holds the lock notice it and return
  // early. Without it, release could wait for that exchange's full deadline.
  releasing_ = true;
  std::lock_guard hold(exchange_);
  end_child();
}

}  // namespace tarnwick_mcp
