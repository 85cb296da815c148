// The authority's side: a replica table's rows and root, the rows a puller lacks, and GET /dnx.
#include <algorithm>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/replication/replication.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// This name is used in the ledger row, the card heading and the stderr line of a refused GET /dnx.
constexpr std::string_view kDnxTool = "dnx_pull";
constexpr std::string_view kSinceQuery = "?since=";

std::string table_file(std::string_view table) { return std::string(table) + ".qrm"; }

// The refusal of GET /dnx: its ledger row, its card, and the 401 body carrying both.
DoorReply refuse_dnx(const ServerState& state, const velmara::Refusal& refusal,
                     std::string_view verdict, std::string_view caller_address) {
  // The ledger row is billed first so the card can show its row number. If billing fails, the line
  // goes to standard error, the card shows billed false with row 0, and the 401 is still returned.
  const std::string text = velmara::refusal_text(refusal);
  PresentedLine caller;
  caller.peer = std::string(caller_address);
  BilledCall call;
  call.tool = kDnxTool;
  call.arguments_json = "{}";
  call.verdict = verdict;
  call.ok = false;
  call.exit_code = 1;
  call.started_us = platform::monotonic_us();
  auto row = bill_call(caller, call);
  if (!row) {
    platform::write_standard_error("tarnwick-mcp: " + std::string(kDnxTool) +
                                   " unbilled: " + row.error() + "\n");
  }

  CardParts card;
  card.title = card_title(state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + std::string(kDnxTool);
  card.body = text;
  card.who = "nobody";
  card.what = std::string(kDnxTool);
  card.billed = row.has_value();
  // A refusal changes nothing, so the card names no one and records no change beyond the ledger
  // row.
  card.row = row.value_or(0);
  card.what_changed = "refused, nothing changed";
  wire::JsonValue body = wire::JsonValue::object();
  body.add("error", wire::JsonValue(text));
  body.add("card", wire::JsonValue(render_card(state.livery, card)));
  return {401, wire::json_write(body)};
}

// A dns table that cannot be read also answers 401, but with only `error`: there is no card and no
// ledger row.
DoorReply dnx_error(std::string text) {
  wire::JsonValue body = wire::JsonValue::object();
  body.add("error", wire::JsonValue(std::move(text)));
  return {401, wire::json_write(body)};
}

}  // namespace

bool is_replicated(std::string_view table) {
  return std::ranges::find(kReplicaSet, table) != kReplicaSet.end();
}

std::expected<HeldTable, std::string> read_held_table(std::string_view table) {
  // The table is the chassis's "{table}.qrm". An open failure is passed on as the text
  // open_for_reading gives.
  const std::string path = chassis::table_path(table_file(table));
  auto opened = chassis::open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  HeldTable held{path, std::move(*opened), {}, {}};
  // Rows are kept in live-row order as compact JSON. Their positions are what the since prefix
  // counts.
  chassis::for_each_live_row(held.table, [&](const chassis::RowReader& row) {
    held.rows.push_back(wire::json_write(qrm::row_json(held.table, row.row())));
  });
  auto digest = qrm::table_digest(held.table);
  // A digest failure reads "{path}: mero: {error name}"; the root is otherwise the digest in hex.
  if (!digest) return std::unexpected(chassis::store_error(path + ": mero", digest.error()));
  held.root = qrm::address_hex(digest->digest);
  return held;
}

std::expected<std::optional<std::uint64_t>, std::string> rows_held(const HeldTable& held,
                                                                   std::string_view since) {
  auto prefix = qrm::prefix_for_root(held.table, since);
  if (!prefix) return std::unexpected(chassis::store_error(held.path + ": leaf", prefix.error()));
  return *prefix;
}

std::expected<PullAnswer, std::string> answer_pull(std::string_view table,
                                                   std::optional<std::string> since) {
  auto held = read_held_table(table);
  if (!held) return std::unexpected(held.error());
  // The prefix starts at 0, so a pull without a since root gets every row. An unknown since root
  // gives nullopt, which value_or(0) also turns into every row. For example, with 5 live rows and
  // a since root matching 3 rows, the 4th and 5th are sent and held is 3.
  std::optional<std::uint64_t> prefix = 0;
  if (since) {
    auto matched = rows_held(*held, *since);
    if (!matched) return std::unexpected(matched.error());
    prefix = *matched;
  }
  PullAnswer answer;
  answer.table = std::string(table);
  answer.since = std::move(since);
  answer.root = std::move(held->root);
  answer.live = held->rows.size();
  answer.held = prefix;
  // The rows of a prefix are never more than the live rows; an unknown root gets them all.
  const std::size_t skip = std::min<std::uint64_t>(prefix.value_or(0), held->rows.size());
  // The row texts are moved out, since the held table is dropped on return.
  answer.rows.assign(std::make_move_iterator(held->rows.begin() + skip),
                     std::make_move_iterator(held->rows.end()));
  return answer;
}

std::string write_pull_answer(const PullAnswer& answer) {
  std::optional<std::string_view> since;
  if (answer.since) since = *answer.since;
  return velmara::write_table_pull_reply(answer.table, since, answer.root, answer.rows);
}

DoorReply serve_dnx(const ServerState& state, std::string_view request_line, bool fleet_peer,
                    std::string_view caller_address) {
  // The plane check comes before the role check, so a caller that is not a fleet peer is refused
  // as "refused:plane" even by a server that is not the authority.
  if (!fleet_peer) {
    return refuse_dnx(state, {velmara::RefusalClass::kNotThisPlane, {}}, "refused:plane",
                      caller_address);
  }
  if (state.role != velmara::Role::kAuthority) {
    return refuse_dnx(state,
                      {velmara::RefusalClass::kNotThisRole,
                       std::string(kDnxTool) + " is served by the authority"},
                      "refused:role", caller_address);
  }
  // The request path is the second space-separated word of the request line.
  std::string_view path;
  // For example, "GET /dnx?since=ab HTTP/1.1" gives the path "/dnx?since=ab" and the since root
  // "ab". A request line without a space gives an empty path and no since root.
  if (auto first = request_line.find(' '); first != std::string_view::npos) {
    path = request_line.substr(first + 1);
    path = path.substr(0, path.find(' '));
  }
  std::optional<std::string> since;
  // Everything after "?since=" is taken and trimmed; no other query parameter is read.
  if (auto at = path.find(kSinceQuery); at != std::string_view::npos) {
    since = std::string(wire::trim(path.substr(at + kSinceQuery.size())));
  }
  // The answer is always for dns, whatever the rest of the path says.
  auto answer = answer_pull("dns", std::move(since));
  if (!answer) return dnx_error(std::move(answer.error()));
  return {200, write_pull_answer(*answer)};
}

}  // namespace tarnwick_mcp
