// What the door benchmarks share: a small authority chassis (100 lines, a phonebook that is
// this machine, one minted capability), its door on a free loopback port, raw requests, and
// copies of a table's rows for seeding what the server itself writes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chassis/tables.h"
#include "platform/net.h"
#include "platform/process.h"

namespace door_bench {

// A billed call: phone_whois of a line that exists.
inline const std::string kWhoisCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_whois","arguments":{"query":"bob"}}})";

class Chassis {
 public:
  // Seeds the tables and mints alice's capability on the fleet plan (token()), as mint does.
  explicit Chassis(std::optional<std::int64_t> per_minute = std::nullopt);
  ~Chassis();
  const std::string& root() const { return root_; }
  const std::string& token() const { return token_; }
  // Mints a capability for the line on the plan and returns its token. With a per-minute
  // ceiling, the plan gets it first (a plan row of plans.qrm), so the capability is minted with
  // it and every call it makes is counted against it in the calls ledger.
  std::string mint(std::string_view line, std::string_view plan,
                   std::optional<std::int64_t> per_minute = std::nullopt) const;
  // The server process's options: the chassis root, the seat alice on the fleet plan.
  platform::SpawnOptions server(std::vector<std::string> args) const;
  std::uint64_t ledger_rows() const;  // live rows of calls.qrm

 private:
  std::string root_;
  std::string token_;
};

// A copy of one committed row of a table, its cells by column name, owning its bytes: rows
// like one the server wrote are appended with a few cells changed, whatever the table's
// schema.
class RowCopy {
 public:
  // The last live row whose text cells equal the texts given by column name; nothing when no
  // row does or the table cannot be read.
  static std::optional<RowCopy> last_where(
      const std::string& path,
      std::span<const std::pair<std::string_view, std::string_view>> equal);
  // Puts value in the column of that name; value's bytes must outlive the appends. Ends the
  // process when the table has no such column.
  void set(std::string_view column, qrm::Value value);
  std::span<const chassis::NamedCell> cells() const { return cells_; }

  // A move keeps the strings where they are; a copy's cells would point into the original.
  RowCopy(RowCopy&&) = default;
  RowCopy& operator=(RowCopy&&) = default;
  RowCopy(const RowCopy&) = delete;
  RowCopy& operator=(const RowCopy&) = delete;

 private:
  RowCopy() = default;
  std::vector<std::string> names_, bytes_;  // reserved once: the cells point into them
  std::vector<chassis::NamedCell> cells_;
};

// Appends `count` rows to the table at path in one commit, row i being `row` after vary(i,
// row).
void append_copies(const std::string& path, RowCopy& row, std::uint64_t count,
                   const std::function<void(std::uint64_t, RowCopy&)>& vary);

// `serve --http 127.0.0.1:PORT --role authority` on a port that was free a moment ago.
class Door {
 public:
  explicit Door(const Chassis& chassis);
  ~Door();
  const platform::SocketAddress& address() const { return address_; }
  int pid() const { return child_->pid(); }
  // What the door has written to its standard error so far. A thread reads it all the time:
  // a door whose pipe filled (a line for every unbilled call) would stop answering.
  std::string said() const;

 private:
  platform::SocketAddress address_;
  std::optional<platform::Child> child_;
  mutable std::mutex said_mutex_;
  std::string said_;
  std::thread listener_;
};

// A POST of the JSON-RPC body presenting the token; an empty token sends no Authorization.
std::string post_request(const std::string& token, const std::string& body);
// One request over a connection of its own: the raw reply, or what failed ("connect: ...").
std::string exchange(const platform::SocketAddress& door, const std::string& request);
// A reply split into its status and body; nothing when it is not a whole HTTP/1.1 response
// (a status line, a Content-Length and exactly that many body bytes).
struct HttpReply {
  int status = 0;
  std::string body;
};
std::optional<HttpReply> parse_reply(std::string_view raw);
// Whether a reply is 200 with isError false.
bool reply_ok(const std::string& reply);
bool call_ok(const platform::SocketAddress& door, const std::string& request);
// The same, ending the process with a message when it was not.
void expect_ok(const platform::SocketAddress& door, const std::string& request);
void check(bool ok, const char* what);

}  // namespace door_bench
