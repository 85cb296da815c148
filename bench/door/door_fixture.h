// What the door benchmarks share: a small authority chassis (100 lines, a phonebook that is
// this machine, one minted capability), its door on a free loopback port, and raw requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net.h"
#include "platform/process.h"

namespace door_bench {

// A billed call: phone_whois of a line that exists.
inline const std::string kWhoisCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_whois","arguments":{"query":"bob"}}})";

class Chassis {
 public:
  Chassis();  // seeds the tables and mints the capability
  ~Chassis();
  const std::string& root() const { return root_; }
  const std::string& token() const { return token_; }
  // The server process's options: the chassis root, the seat alice on the fleet plan.
  platform::SpawnOptions server(std::vector<std::string> args) const;
  std::uint64_t ledger_rows() const;  // live rows of calls.qrm

 private:
  std::string root_;
  std::string token_;
};

// `serve --http 127.0.0.1:PORT --role authority` on a port that was free a moment ago.
class Door {
 public:
  explicit Door(const Chassis& chassis);
  ~Door();
  const platform::SocketAddress& address() const { return address_; }
  int pid() const { return child_->pid(); }

 private:
  platform::SocketAddress address_;
  std::optional<platform::Child> child_;
};

std::string post_request(const std::string& token, const std::string& body);
// One request over a connection of its own: the raw reply, or what failed ("connect: ...").
std::string exchange(const platform::SocketAddress& door, const std::string& request);
// Whether a reply is 200 with isError false.
bool reply_ok(const std::string& reply);
bool call_ok(const platform::SocketAddress& door, const std::string& request);
// The same, ending the process with a message when it was not.
void expect_ok(const platform::SocketAddress& door, const std::string& request);
void check(bool ok, const char* what);

}  // namespace door_bench
