// Replication of the three tables every chassis needs from the authority: dns, plans and livery
// (the replica set). The authority serves the rows a puller lacks since the mero root it holds
// (GET /dnx on the door, the tools table_pull and dnx_pull); a spoke pulls them and appends them
// to its own copy, logging every attempt in replica.qrm.
//
// A replica only ever gains rows, in the authority's order. Landing places the received rows by
// position: the rows a spoke holds must be the first rows of the authority's table (matched by
// root, or, when the authority sent its whole table, row by row), so identical rows land as
// often as the authority holds them and repeated pulls converge on the authority's root. A
// replica whose rows are not such a prefix has diverged: nothing lands and the pull fails
// naming the table's path. Landing is all or nothing: one commit, made only when every row was
// appended.
//
// Serving reads tables afresh on every call and never writes them. Pulling opens the local
// tables for one operation at a time and commits before returning; a replica table is written
// only by pulls. Every function may run on any thread; none takes the door lock (serve_dnx is
// called with it held, and waits on nothing outside the process).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dnsx/resolve.h"
#include "qrm-core/table.h"
#include "tarnwick-mcp/tool/server_state.h"

namespace tarnwick_mcp {

// The replica set, in its order.
inline constexpr std::array<std::string_view, 3> kReplicaSet = {"dns", "plans", "livery"};
bool is_replicated(std::string_view table);

// ---- Serving -----------------------------------------------------------------------------

// A table as the authority serves it: the row text (row_json, compact) of every live row in
// row order, and the table root (the mero digest, 64 lowercase hex characters).
struct HeldTable {
  std::string path;
  qrm::Table table;
  std::vector<std::string> rows;
  std::string root;
};
// "{table}.qrm" of the chassis root. Failures: "{path}: {error name}" when it cannot be opened,
// "{path}: mero: {error name}" when its root cannot be computed.
[[nodiscard]] std::expected<HeldTable, std::string> read_held_table(std::string_view table);

// How many of the table's live rows the holder of `since` has (prefix_for_root: trimmed, case
// ignored); nullopt when the root is unknown here. "{path}: leaf: {error name}" on a leaf failure.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> rows_held(
    const HeldTable& held, std::string_view since);

// The answer to one pull: the rows the puller lacks (all of them when it sent no since root or
// one unknown here), and what the card says about them.
struct PullAnswer {
  std::string table;
  std::optional<std::string> since;  // as sent
  std::string root;
  std::vector<std::string> rows;
  std::uint64_t live = 0;  // the table's live rows
  // The rows the puller already holds: the matched prefix, 0 without a since root; nullopt when
  // a since root was sent and matched nothing.
  std::optional<std::uint64_t> held;
};
[[nodiscard]] std::expected<PullAnswer, std::string> answer_pull(std::string_view table,
                                                                 std::optional<std::string> since);
// {"table":..,"since":..|null,"root":..,"rows":[..]}: the structured content of table_pull and
// dnx_pull, and the body of GET /dnx.
std::string write_pull_answer(const PullAnswer& answer);

// An HTTP answer of the door: its status and JSON body.
struct DoorReply {
  std::uint16_t status = 200;
  std::string body;
};

// GET /dnx[?since=<root>] (request_line is the raw request line). Called by the door with the
// door lock held; takes no lock and waits on nothing outside the process. A caller that is not
// a fleet peer, or a server that is not the authority, is refused with a calls-ledger row for
// dnx_pull ("refused:plane" / "refused:role", with caller_address as its peer) and 401
// {"error":..,"card":..}; a dns table that cannot be read is 401 {"error":"{path}: {error}"};
// otherwise 200 with the pull answer for dns.
DoorReply serve_dnx(const ServerState& state, std::string_view request_line, bool fleet_peer,
                    std::string_view caller_address);

// ---- Pulling -----------------------------------------------------------------------------

// What the authority answered: its root and the row texts it sent.
struct PulledRows {
  std::string root;
  std::vector<std::string> rows;
};
// The body of GET /dnx, as a puller reads it. Failures: "authority /dnx reply: {parse error}",
// the body's own string `error`, "authority /dnx reply carries no root".
[[nodiscard]] std::expected<PulledRows, std::string> read_dnx_reply(std::string_view body);
// The JSON-RPC response to a table_pull call. Failures: "authority reply: {parse error}", the
// JSON text of `error`, "authority returned no result", "authority returned no
// structuredContent", the structured content's string `error`, "authority reply carries no root".
[[nodiscard]] std::expected<PulledRows, std::string> read_table_pull_reply(std::string_view body);
// The tools/call message that asks for table's rows since the root held (when one is).
std::string table_pull_message(std::string_view table, std::optional<std::string_view> since);

// Appends the received row texts to the local table at path, by position (see the top of this
// header), all in one commit; returns the rows appended. their_root is the authority's root.
// Failures name the path: "{path}: row is not JSON: {error}", "{path}: append: {error name}",
// "{path}: commit: {error name}", "{path}: leaf: {error name}", "{path}: {error name}" when it
// cannot be opened, "{path}: diverged from the authority's table; nothing landed"; a row the
// local schema refuses is the refusal ("{field}: ..."). On failure nothing is committed.
[[nodiscard]] std::expected<std::uint64_t, std::string> land_rows(const std::string& path,
                                                                  std::span<const std::string> rows,
                                                                  std::string_view their_root);

struct PullOutcome {
  std::uint64_t added = 0;
  std::string status;  // "in-sync" or "behind"
};
// One table from one view: dns over GET /dnx without a capability, plans and livery through
// table_pull with token as the bearer. Lands the rows, appends the attempt's replica.qrm row.
// Failures are the exchange's texts, those of the read_*_reply functions and land_rows, and
// "{table}.qrm is absent on this chassis: a replica is seeded once, then pulled".
[[nodiscard]] std::expected<PullOutcome, std::string> pull_one(const dnsx::View& view,
                                                               std::string_view table,
                                                               std::string_view token);

struct PullReport {
  std::vector<std::string> lines;  // "{table}\t+{n}\t{status}\t{local root}\t{view}"
  std::size_t not_landed = 0;
};
// Pulls each table, in order, from the view of `from` (an address "HOST:PORT") or else from the
// views of phonebook, nearest first, until one view succeeds. plans and livery need
// VELMARA_CAP; without it they are held (a line on standard error) and count as not landed. A
// table every view failed is logged in replica.qrm as "refused". Diagnostics go to standard
// error prefixed "tarnwick-mcp: ".
PullReport pull_tables(std::span<const std::string> tables, const std::optional<std::string>& from);

// The `pull` command's arguments: the tables named (the whole set when none is) and --from.
struct PullRequest {
  std::vector<std::string> tables;
  std::optional<std::string> from;
};
// Every argument is a comma-separated list of names (pieces trimmed, empty ones and repeats
// dropped); --table T adds T's names; the first --from with a value counts; any other argument
// beginning with "--" is skipped. Failures: "pull --table needs a table name", "pull {name}: not
// a replicated world; the set is dns, plans, livery".
[[nodiscard]] std::expected<PullRequest, std::string> parse_pull_arguments(
    std::span<const std::string> args);

// ---- The spoke's start-up pull -----------------------------------------------------------

// One pull of dns (and plans and livery when VELMARA_CAP is set) on a thread of its own, its
// result lines and failures written to standard error. The server never waits for it: a stdio
// server whose session has ended leaves through leave(), which ends the process at once while a
// pull still waits on the authority.
class StartupPull {
 public:
  // Writes the "no VELMARA_CAP; ..." line when there is no capability, then starts the thread.
  // Fails with "failed to spawn thread".
  [[nodiscard]] static std::expected<StartupPull, std::string> start();

  StartupPull(StartupPull&&) noexcept = default;
  StartupPull& operator=(StartupPull&&) = delete;
  StartupPull(const StartupPull&) = delete;
  StartupPull& operator=(const StartupPull&) = delete;
  // Joins a finished thread; one still running is let go.
  ~StartupPull();

  // Returns exit_code once the pull has finished; while it still runs, ends the process with
  // exit_code at once, without waiting for it or running exit handlers.
  int leave(int exit_code);

 private:
  struct Shared;
  StartupPull(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tarnwick_mcp
