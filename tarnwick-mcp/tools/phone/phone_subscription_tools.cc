// phone_subscribe and phone_unsubscribe: which lines' texts inject into the caller's seat.
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tools/phone/phone_common.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"

namespace tarnwick_mcp {
namespace {

// The two lines a subscription change names: the presented line that will hear, and the resolved
// source line; tables is a plain pointer to the store require_tables returned, which Parties does
// not own.
struct Parties {
  tarnwick::Line hearer;
  tarnwick::Line source;
  const tarnwick::PhoneTables* tables = nullptr;
};

// Checks run in a fixed order (hearer, directory, source lookup, tables) and the first failure is
// returned as it came; a source no line matches is refused with no_such_line naming the source.
std::expected<Parties, HandlerError> parties(const ToolCall& call) {
  auto hearer = require_presented_line(call);
  if (!hearer) return std::unexpected(hearer.error());
  auto directory = phone::require_directory(call);
  if (!directory) return std::unexpected(directory.error());
  const std::string source = text_argument(call.arguments, "source");
  auto found = phone::resolve(**directory, source);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(no_such_line(source));
  auto tables = phone::require_tables(call);
  if (!tables) return std::unexpected(tables.error());
  return Parties{std::move(*hearer), std::move(**found), *tables};
}

// The card's bcid is the source line's prefix, not the hearer's.
CardAnswer subscription_card(std::string title, const Parties& p) {
  CardAnswer card;
  card.title = std::move(title);
  card.heading = card.title + " · " + p.source.name + " · by " + p.hearer.name;
  card.bcid = phone::bcid_prefix(p.source, 12);
  return card;
}

}  // namespace

HandlerResult phone_subscribe_tool(const ToolCall& call) {
  auto p = parties(call);
  if (!p) return std::unexpected(p.error());
  auto added = tarnwick::subscribe(*p->tables, p->hearer.bcid, p->source.name);
  if (!added) return std::unexpected(failed(added.error()));
  CardAnswer card = subscription_card("ABONNER", *p);
  card.body = p->hearer.name + " now hears " + p->source.name + " · texts from it will inject";
  // subscribe reports whether a row was added, so subscribing twice succeeds and only the
  // what_changed line differs.
  card.what_changed = *added ? "subscribed" : "already subscribed";
  return card;
}

HandlerResult phone_unsubscribe_tool(const ToolCall& call) {
  auto p = parties(call);
  if (!p) return std::unexpected(p.error());
  auto removed = tarnwick::unsubscribe(*p->tables, p->hearer.bcid, p->source.name);
  if (!removed) return std::unexpected(failed(removed.error()));
  CardAnswer card = subscription_card("DÉSABONNER", *p);
  card.body = p->hearer.name + " no longer hears " + p->source.name + " · its texts are held only";
  // unsubscribe reports how many rows it removed; zero is not an error and shows as 0 subscription
  // row(s) removed.
  card.what_changed = std::to_string(*removed) + " subscription row(s) removed";
  return card;
}

}  // namespace tarnwick_mcp
