// The authority client: what a spoke or hub asks of the authority over its door, and the one
// answering entry of every JSON-RPC message (the stdio session and the door both call
// answer_message).
//
// The authority is found by the dns name `phonebook`, resolved into views nearest first; each
// exchange is one HTTP POST to one view (http_client.h), and the views are tried in order until
// one answers.
//
// Locks. The door lock (ServerState::door_lock, handed on in order, not recursive) guards local
// answers and ledger writes and is never held while a peer is awaited. Callers never hold it
// when calling into this module: answer_message and offline_answer_for take it themselves, only
// around their local work; validate_with_authority takes no lock. The
// validated-capability cache has its own small mutex, so door workers may validate at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// What the authority's cap_validate yields for a capability.
struct ValidatedIdentity {
  std::optional<std::uint64_t> per_minute, per_day;
  std::string line, plan, chassis, hash;
  bool single_use = false;
};

// Validated capabilities by the lowercase hex SHA-256 of the token. An entry is fresh while its
// age in whole seconds is at most 59; an older one is validated again and replaced on success.
// Entries are never removed. Thread-safe.
class ValidationCache {
 public:
  // Microseconds on a clock that never goes back.
  using Clock = std::function<std::int64_t()>;
  ValidationCache();  // the process's monotonic clock
  explicit ValidationCache(Clock clock);

  std::optional<ValidatedIdentity> fresh(const std::string& digest) const;
  void record(const std::string& digest, ValidatedIdentity identity);

 private:
  struct Entry {
    ValidatedIdentity identity;
    std::int64_t at_us = 0;
  };
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The cache the server uses, one per process.
ValidationCache& process_validation_cache();

// cap_validate with the authority, through the process cache: a fresh entry answers without
// any exchange; a failure is not kept. Errors: "capability refused by authority" (result.ok not
// true, or a view's door answered 401, as it does for a token it does not hold live; no further
// view is tried), "authority cap_validate: {parse error}",
// "authority cap_validate returned incomplete identity", "authority cap_validate returned no
// result", the JSON of an `error` member, or the dialling texts. Takes no door lock.
[[nodiscard]] std::expected<ValidatedIdentity, std::string> validate_with_authority(
    std::string_view token);
[[nodiscard]] std::expected<ValidatedIdentity, std::string> validate_with_authority(
    ValidationCache& cache, std::string_view token);

// The presented line of a validated identity: declared its line, via a line feed and
// "authority:{chassis}", its plan, hash, ceilings and single use; no directory line.
PresentedLine presented_line_of(const ValidatedIdentity& identity);

// The nine phone tools a spoke forwards to the authority; a qualified name (with a dot) is
// never one of them.
bool is_authority_served(std::string_view tool_name);

// The answering entry: the compact JSON-RPC response text, or nothing for a message without an
// id. On a spoke a tools/call of an authority-served phone tool is forwarded to the authority
// with the token as bearer and the authority's 200 reply returned byte for byte; when it cannot
// be forwarded (phonebook unresolved, no token, every view failed) the offline answer is given
// (and billed, even to a message without an id). A view whose door answers 401 has refused the
// capability: the call gets the same refusal card with "capability refused by authority" in
// place of "authority unreachable", and no later view is asked; a 202 is the authority's
// answer to a notification, answered here with nothing. Everything else is answered locally
// (handle_request). Takes the door lock itself around local answers and the refusals' ledger
// rows; never holds it while the authority is awaited.
std::optional<std::string> answer_message(const ServerState& state, const PresentedLine& line,
                                          const wire::JsonValue& message,
                                          std::optional<std::string_view> token);

// The offline answer (the "authority unreachable" refusal result) to a message, its reason
// computed as answer_message does (the first view of `phonebook`, or "unresolved ({error})").
// `peer` is the caller's address, written to the ledger row. Takes the door lock itself around
// its ledger row; resolving the name reads only dns.qrm.
std::string offline_answer_for(const ServerState& state, const wire::JsonValue& message,
                               std::optional<std::string> peer);

}  // namespace tarnwick_mcp
