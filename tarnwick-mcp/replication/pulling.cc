// The spoke's side: asking a view for a table's rows, landing them, and logging the attempt.
#include <algorithm>

#include "chassis/environment.h"
#include "platform/file.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/authority/dial.h"
#include "tarnwick-mcp/authority/http_client.h"
#include "tarnwick-mcp/replication/replica_log.h"
#include "tarnwick-mcp/replication/replication.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Callers pass a bare line. The "tarnwick-mcp: " prefix and the trailing newline are added here,
// so every diagnostic of the pull reads the same on standard error.
void diagnose(std::string_view line) {
  platform::write_standard_error("tarnwick-mcp: " + std::string(line) + "\n");
}

// The root and rows of a pull answer, whichever way it came. `rows` missing (or not an array)
// counts as empty; each row is written back as compact JSON.
std::expected<PulledRows, std::string> pulled_rows(const wire::JsonValue& answer,
                                                   std::string_view no_root) {
  // The root must be a non-empty string: if it is missing, not a string, or "", the call fails
  // with no_root even when rows came. For example, {"root":"ab","rows":[{"x":1},2]} gives root
  // "ab" and rows ["{\"x\":1}","2"].
  const wire::JsonValue* root = wire::json_member(answer, "root");
  const std::string* root_text = root ? root->as_string() : nullptr;
  if (root_text == nullptr || root_text->empty()) return std::unexpected(std::string(no_root));
  PulledRows pulled{*root_text, {}};
  const wire::JsonValue* rows = wire::json_member(answer, "rows");
  if (const wire::JsonArray* array = rows ? rows->as_array() : nullptr) {
    pulled.rows.reserve(array->size());
    for (const wire::JsonValue& row : *array) pulled.rows.push_back(wire::json_write(row));
  }
  return pulled;
}

// The string member `error` of an answer, when it has one.
const std::string* error_member(const wire::JsonValue& answer) {
  const wire::JsonValue* error = wire::json_member(answer, "error");
  return error ? error->as_string() : nullptr;
}

// Any failure to read the local table becomes nullopt. The pull then goes out without a since
// root, and the authority answers with every live row.
std::optional<std::string> local_root(std::string_view table) {
  auto held = read_held_table(table);
  if (!held) return std::nullopt;
  return std::move(held->root);
}

// VELMARA_CAP when it is set and not blank, trimmed.
std::optional<std::string> held_capability() {
  auto cap = platform::get_env("VELMARA_CAP");
  if (!cap || wire::trim(*cap).empty()) return std::nullopt;
  return std::string(wire::trim(*cap));
}

}  // namespace

// A string `error` wins over any root or rows in the same body. A non-string `error` is ignored
// and the root check runs.
std::expected<PulledRows, std::string> read_dnx_reply(std::string_view body) {
  auto answer = wire::json_parse(body);
  if (!answer) return std::unexpected("authority /dnx reply: " + answer.error());
  if (const std::string* error = error_member(*answer)) return std::unexpected(*error);
  return pulled_rows(*answer, "authority /dnx reply carries no root");
}

// The top-level `error` is consulted only when `result` is absent. Its JSON text, of whatever
// type, becomes the failure.
std::expected<PulledRows, std::string> read_table_pull_reply(std::string_view body) {
  auto response = wire::json_parse(body);
  if (!response) return std::unexpected("authority reply: " + response.error());
  const wire::JsonValue* result = wire::json_member(*response, "result");
  if (result == nullptr) {
    if (const wire::JsonValue* error = wire::json_member(*response, "error")) {
      return std::unexpected(wire::json_write(*error));
    }
    return std::unexpected(std::string("authority returned no result"));
  }
  const wire::JsonValue* structured = wire::json_member(*result, "structuredContent");
  if (structured == nullptr) {
    return std::unexpected(std::string("authority returned no structuredContent"));
  }
  if (const std::string* error = error_member(*structured)) return std::unexpected(*error);
  return pulled_rows(*structured, "authority reply carries no root");
}

// The members are added in this order, with the fixed id 1. `since` is added only when a root is
// held; without it the authority sends the whole table.
std::string table_pull_message(std::string_view table, std::optional<std::string_view> since) {
  wire::JsonValue arguments = wire::JsonValue::object();
  arguments.add("table", wire::JsonValue(std::string(table)));
  if (since) arguments.add("since", wire::JsonValue(std::string(*since)));
  wire::JsonValue params = wire::JsonValue::object();
  params.add("name", wire::JsonValue(std::string("table_pull")));
  params.add("arguments", std::move(arguments));
  wire::JsonValue message = wire::JsonValue::object();
  message.add("jsonrpc", wire::JsonValue(std::string("2.0")));
  message.add("id", wire::JsonValue(1.0));
  message.add("method", wire::JsonValue(std::string("tools/call")));
  message.add("params", std::move(params));
  return wire::json_write(message);
}

std::expected<PullOutcome, std::string> pull_one(const dnsx::View& view, std::string_view table,
                                                 std::string_view token) {
  // This is the root held before landing. It is sent as the since root, and it is what the log
  // records as `since`.
  const std::optional<std::string> since = local_root(table);
  // Only dns goes over the door's GET /dnx without a capability. For dns the token is not used.
  const bool capless = table == "dns";

  std::expected<PulledRows, std::string> pulled;
  if (capless) {
    // The held root is appended after "?since=", which serve_dnx trims off the request path.
    auto reply = get_from_door(view.address, since ? "/dnx?since=" + *since : "/dnx");
    if (!reply) return std::unexpected(reply.error());
    // Any status other than 200, such as the door's 401 refusals, fails with the status and the
    // raw body. The body's `error` is not parsed here.
    if (reply->status != 200) {
      return std::unexpected("authority HTTP " + std::to_string(reply->status) + ": " +
                             reply->body);
    }
    pulled = read_dnx_reply(reply->body);
  } else {
    std::optional<std::string_view> held;
    if (since) held = *since;
    auto body = post_to_authority(view.address, table_pull_message(table, held), token);
    if (!body) return std::unexpected(std::move(body.error().text));
    pulled = read_table_pull_reply(*body);
  }
  if (!pulled) return std::unexpected(pulled.error());

  const std::string file = std::string(table) + ".qrm";
  const std::string path = chassis::table_path(file);
  // A replica is never created by pulling: its schema is the seeded copy's.
  if (!platform::path_exists(path)) {
    return std::unexpected(file +
                           " is absent on this chassis: a replica is seeded once, then pulled");
  }
  // land_rows only appends, so the replica file must already hold its seeded schema.
  auto added = land_rows(path, pulled->rows, pulled->root);
  if (!added) return std::unexpected(added.error());

  // The root is read again after landing. If it equals the authority's root the status is in-sync;
  // any other root, including "" when the table cannot be read, is "behind".
  const std::string our_root = local_root(table).value_or("");
  PullOutcome outcome{*added, our_root == pulled->root ? "in-sync" : "behind"};
  // The note is "capless /dnx" only for dns. Failures of log_attempt go to standard error and
  // leave the outcome unchanged.
  log_attempt({std::string(table), view.address, since, pulled->root, our_root, outcome.added,
               outcome.status,
               capless ? std::optional<std::string>("capless /dnx") : std::nullopt});
  return outcome;
}

PullReport pull_tables(std::span<const std::string> tables,
                       const std::optional<std::string>& from) {
  PullReport report;
  std::vector<dnsx::View> views;
  if (from) {
    views.push_back(dnsx::view_for(*from, "--from"));
  } else {
    // When the phonebook cannot be resolved, every requested table counts as not landed and
    // nothing is written to replica.qrm.
    auto resolved = authority_detail::phonebook_views();
    if (!resolved) {
      diagnose("dnx pull: phonebook unresolved (" + resolved.error() + ")");
      report.not_landed = tables.size();
      return report;
    }
    views = std::move(*resolved);
  }
  std::vector<std::string> shown;
  for (const dnsx::View& view : views) shown.push_back(dnsx::view_display(view));
  diagnose("phonebook views (nearest first): " + wire::join(shown, " · "));

  // The capability is read once for all tables. Tables held for want of it are counted as not
  // landed but are not logged.
  const std::optional<std::string> capability = held_capability();
  for (const std::string& table : tables) {
    if (table != "dns" && !capability) {
      diagnose("pull " + table + ": held until a cap is present (VELMARA_CAP)");
      ++report.not_landed;
      continue;
    }
    // This is captured before dialing so that a refused row records the root the spoke held.
    const std::optional<std::string> since = local_root(table);
    const dnsx::View* answered_by = nullptr;
    // answered_by is set only when pull_one succeeds. It therefore points into `views`, which
    // outlives this call, at the view whose outcome dial_views returned.
    auto pulled = authority_detail::dial_views(
        views,
        [&](const dnsx::View& view) -> std::expected<PullOutcome, authority_detail::ViewError> {
          // `*capability` is dereferenced only for tables other than dns, and the check above has
          // already skipped those tables when it is empty.
          auto outcome = pull_one(view, table, table == "dns" ? "" : *capability);
          if (!outcome) return std::unexpected(authority_detail::ViewError{outcome.error()});
          answered_by = &view;
          return *outcome;
        });
    if (pulled) {
      // For example, "plans\t+3\tin-sync\t<root>\t<view>"; the local root is read again after
      // landing.
      report.lines.push_back(table + "\t+" + std::to_string(pulled->added) + "\t" + pulled->status +
                             "\t" + local_root(table).value_or("") + "\t" +
                             dnsx::view_display(*answered_by));
      continue;
    }
    const std::string& why = pulled.error().text;
    // The source is the nearest view even when several were tried. their_root is empty, our_root
    // is the since root or "", and rows_added is 0.
    log_attempt({table, views.empty() ? std::string() : views.front().address, since, "",
                 since.value_or(""), 0, "refused", why});
    diagnose("pull " + table + ": every view refused (" + why +
             ") (the replica stands until the dnx-pull aura fires door.pull again)");
    ++report.not_landed;
  }
  return report;
}

std::expected<PullRequest, std::string> parse_pull_arguments(std::span<const std::string> args) {
  PullRequest request;
  std::vector<std::string> names;
  // The loop runs while start <= size, so a trailing comma yields a final empty piece, which is
  // dropped. For example, "dns, plans,,dns" gives ["dns","plans"], and "" gives nothing.
  auto add_names = [&](std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      std::string name(wire::trim(list.substr(start, comma - start)));
      if (!name.empty() && std::ranges::find(names, name) == names.end()) {
        names.push_back(std::move(name));
      }
      start = comma + 1;
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --table without a value fails. A --from without a value is skipped instead.
    if (arg == "--table") {
      if (i + 1 >= args.size())
        return std::unexpected(std::string("pull --table needs a table name"));
      add_names(args[++i]);
    } else if (arg == "--from") {
      // Only the first --from with a value counts. Later --from values are still consumed and
      // ignored.
      if (i + 1 < args.size() && !request.from) request.from = args[i + 1];
      if (i + 1 < args.size()) ++i;
    } else if (!arg.starts_with("--")) {
      add_names(arg);
    }
  }
  // Names are checked only after all of them are collected. The first unknown name, in argument
  // order, is the failure.
  for (const std::string& name : names) {
    if (!is_replicated(name)) {
      return std::unexpected("pull " + name +
                             ": not a replicated world; the set is dns, plans, livery");
    }
  }
  // With no names, the whole set is pulled in kReplicaSet order: dns, plans, livery.
  if (names.empty()) names.assign(kReplicaSet.begin(), kReplicaSet.end());
  request.tables = std::move(names);
  return request;
}

}  // namespace tarnwick_mcp
