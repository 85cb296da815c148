// Mounted MCP servers: children that speak MCP over their standard streams, started by
// mcp_mount and served as this server's own tools "{mount}_{tool}" for as long as this process
// lives. This module owns the children and the exchanges with them; the tools that mount,
// release, list and call them (with their cards and route rows) are in tools/mount.
//
// An exchange is one JSON-RPC request written as one line of compact JSON and the first line
// of the child's output that answers its id; every other line (log output, notifications,
// answers to other ids) is skipped. Every exchange has a time-out: a child that does not take
// the request or does not answer in time is killed and reaped, and its mount is dead from then
// on (every later exchange fails with "mounted mcp closed", as after a child that ended on its
// own). A dead mount stays listed until it is unmounted or replaced.
//
// Children never outlive their mount: releasing a mount (unmount, replacement, the table's
// destruction at the end of the server) kills and reaps its child. A child whose own output
// has ended is reaped at once. If this process is killed outright, a child sees its standard
// input end, which ends a well-behaved MCP server.
//
// Threads. Exchanges with one mount are serialised by the mount; exchanges with different
// mounts run at once. A release waits for an exchange in progress to notice it (a fraction of a
// second), never for the exchange's whole time-out. The table may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "wire/json.h"

namespace tarnwick_mcp {

struct MountLimits {
  // The handshake: initialize and tools/list, each.
  std::chrono::milliseconds handshake{20'000};
  // Any later exchange (a tool call).
  std::chrono::milliseconds call{60'000};
  // The longest line a child may write; a longer one ends the mount (its stream can no longer
  // be followed).
  std::size_t max_line_bytes = 64u << 20;
};

// Every character that is not an ASCII letter, a digit, '-' or '_' becomes '_'.
std::string sanitise_mount_name(std::string_view name);

// The `name` member of a tool object of a child's tools/list; "" when it has none.
std::string child_tool_name(const wire::JsonValue& tool);

// The text of an exchange that failed because the child is gone.
inline constexpr std::string_view kMountClosed = "mounted mcp closed";

// Where a mount's command runs from: a command holding '/' is a path (absolute, or relative to
// the chassis root, where the child runs); a bare name is looked up on PATH as a shell would.
// The bare name itself when PATH holds no such program (the start then fails).
std::string resolve_mount_command(std::string_view cmd);

class Mount {
 public:
  // Starts `cmd` with `args` in the chassis root (stdin and stdout on pipes, stderr discarded),
  // performs the handshake and learns the child's tools. Failures: "spawn {cmd}: {error}", an
  // exchange's failure (below). A child started for a mount that then failed is killed and
  // reaped before this returns.
  [[nodiscard]] static std::expected<std::shared_ptr<Mount>, std::string> start(
      std::string name, std::string cmd, std::vector<std::string> args, MountLimits limits = {});

  ~Mount();  // releases the child
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& name() const { return name_; }
  const std::string& command() const { return command_; }
  const std::string& program() const { return program_; }  // the command as resolved
  const std::vector<std::string>& args() const { return args_; }
  // The tool objects of the child's tools/list, in its order (fixed once mounted).
  const std::vector<wire::JsonValue>& tools() const { return tools_; }
  // Each tool's `name` as the child gave it ("" for a tool without one), in the same order.
  std::vector<std::string> tool_names() const;
  // The child's process id while it runs; 0 once it was released or ended.
  int child_pid() const;

  // One exchange: the result value (null when the answer has none). Failures: the write's OS
  // error text, the read's, "mounted mcp closed" (the child's output ended, or the mount is
  // dead), "mounted mcp gave no answer within {n}s; the mount is dead and its child was ended",
  // "mounted mcp wrote a line longer than {n} bytes; the mount is dead and its child was ended",
  // and the child's `error` member as compact JSON.
  [[nodiscard]] std::expected<wire::JsonValue, std::string> request(std::string_view method,
                                                                    wire::JsonValue params);
  // A JSON-RPC notification (no answer is awaited).
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view method);

  // Kills and reaps the child; later exchanges fail with "mounted mcp closed".
  void release();

 private:
  Mount(std::string name, std::string command, std::string program, std::vector<std::string> args,
        platform::Child child, MountLimits limits);
  std::expected<wire::JsonValue, std::string> exchange(std::string_view method,
                                                       wire::JsonValue params,
                                                       std::chrono::milliseconds limit);
  std::expected<void, std::string> write_line(const std::string& line,
                                              std::chrono::milliseconds limit);
  // Ends the child (kill and reap); called with exchange_ held.
  void end_child();

  const std::string name_;
  const std::string command_;
  const std::string program_;
  const std::vector<std::string> args_;
  const MountLimits limits_;
  std::vector<wire::JsonValue> tools_;

  mutable std::mutex exchange_;  // one exchange at a time; guards what follows
  platform::Child child_;
  bool ended_ = false;
  std::uint64_t requests_ = 0;
  std::string pending_;  // bytes read past the last whole line
  std::atomic<bool> releasing_{false};
  std::atomic<int> pid_{0};
};

// The server's mounts by name (at most one per name).
class MountTable {
 public:
  MountTable() = default;
  ~MountTable();  // releases every mount
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  struct Count {
    std::size_t before = 0;
    std::size_t after = 0;
  };
  // Puts the mount under its name; a mount of that name already there is released.
  Count insert(std::shared_ptr<Mount> mount);
  // Takes the mount of that name out and releases it; nullopt when there is none.
  std::optional<Count> remove(std::string_view name);
  // Every mount, in name order.
  std::vector<std::shared_ptr<Mount>> list() const;
  std::size_t size() const;

  // The mount a mounted tool's name reaches, and the tool's name within it: the mount whose
  // name followed by '_' is the longest prefix of `tool_name` (so mounts whose names hold an
  // underscore are reached too). nullopt when no mount matches.
  struct Route {
    std::shared_ptr<Mount> mount;
    std::string tool;
  };
  std::optional<Route> route(std::string_view tool_name) const;

  // Changes with every insert and remove: a session compares it to learn that the tool list
  // changed.
  std::uint64_t generation() const { return generation_.load(); }

  // Releases every mount and empties the table.
  void release_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Mount>, std::less<>> mounts_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarnwick_mcp
