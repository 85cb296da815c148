/*
 * Serves pulls of replicated tables, from the authority only: table_pull_tool takes the table from
 * its `table` argument, dnx_pull_tool always asks for "dns", and both go through serve_pull.
 * serve_pull refuses any other role, then any table is_replicated rejects, and hands answer_pull
 * the `since` argument, an empty one counting as absent. The card shows the rows sent, how many
 * the puller already holds or that every row went because the root is unknown here, the live count
 * and the root's first 16 characters; the rows themselves go out as structuredContent from
 * write_pull_answer.
 */
#include "tarnwick-mcp/tools/replication/replication_tools.h"

#include <optional>
#include <string>

#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {
namespace {

constexpr std::size_t kRootShown = 16;

HandlerResult serve_pull(const ToolCall& call, std::string table) {
  if (call.state.role != velmara::Role::kAuthority) {
    return std::unexpected(refused(velmara::RefusalClass::kNotThisRole,
                                   std::string(call.tool) + " is served by the authority"));
  }
  std::optional<std::string> since;
  if (std::string text = text_argument(call.arguments, "since"); !text.empty()) since = text;
  if (!is_replicated(table)) {
    return std::unexpected(refused(velmara::RefusalClass::kTableNotPullable, table));
  }
  auto answer = answer_pull(table, std::move(since));
  // A failed answer_pull becomes a plain failure, not a refusal.
  if (!answer) return std::unexpected(failed(std::move(answer.error())));

  const std::string sent = std::to_string(answer->rows.size()) + " row(s)";
  const std::string note = answer->held ? std::to_string(*answer->held) + " already held"
                                        : std::string("root unknown here · every row sent");
  CardAnswer card;
  card.title = card_title(call.state.livery, "replique", "RÉPLIQUE");
  card.heading = card.title + std::string(kSeparator) + table + std::string(kSeparator) + sent +
                 std::string(kSeparator) + "by " + display_form(call.line);
  card.body = note + std::string(kSeparator) + std::to_string(answer->live) + " live" +
              std::string(kSeparator) + "root " + answer->root.substr(0, kRootShown) +
              "\nthe rows are in structuredContent, in " + table +
              "'s own field names, append order";
  card.what_changed = sent + " served";
  card.structured = write_pull_answer(*answer);
  return card;
}

}  // namespace

HandlerResult table_pull_tool(const ToolCall& call) {
  return serve_pull(call, text_argument(call.arguments, "table"));
}

HandlerResult dnx_pull_tool(const ToolCall& call) { return serve_pull(call, "dns"); }

}  // namespace tarnwick_mcp
