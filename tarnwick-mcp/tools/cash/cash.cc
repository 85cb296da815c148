// The cash tool: a line's command, its answer stored content-addressed, and the card.
#include "tarnwick-mcp/tools/cash/cash.h"

#include "chassis/environment.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/cash/routes.h"
#include "velmara-wire/bodies.h"

namespace tarnwick_mcp {
namespace {

using Command = std::expected<CashAnswer, HandlerError>;

// These overloads turn the two result shapes commands give into Command, wrapping any error string
// with failed.
Command as_command(std::expected<CashAnswer, std::string> answer) {
  if (!answer) return std::unexpected(failed(std::move(answer.error())));
  return std::move(*answer);
}

Command as_command(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(failed(std::move(text.error())));
  // Plain text becomes an answer with rc 0, no structured content and not yet billed.
  return CashAnswer{std::move(*text)};
}

// The order is help, read, then a required domain.verb, dnx, the fixed cash-name table, mounts and
// finally waymark, so a table name always wins over a mount with the same domain.
Command dispatch(const ToolCall& call, const CashRoutes& routes,
                 const std::vector<std::string>& words) {
  if (words.empty()) return std::unexpected(failed("empty cash line"));
  const std::string& first = words.front();
  const std::span<const std::string> rest = std::span(words).subspan(1);
  if (first == "help") {
    std::optional<std::string_view> domain;
    if (!rest.empty()) domain = rest.front();
    return CashAnswer{cash_help(call, routes, domain)};
  }
  if (first == "read") return as_command(read_object(rest));

  const std::size_t dot = first.find('.');
  // This rejects "phone" (no dot), ".dir" (dot first) and "phone." (nothing after the dot).
  if (dot == std::string::npos || dot == 0 || dot + 1 == first.size()) {
    return std::unexpected(failed("cash line needs <domain>.<verb>, got '" + first + "'"));
  }
  const std::string_view domain = std::string_view(first).substr(0, dot);
  const std::string_view verb = std::string_view(first).substr(dot + 1);
  if (domain == "dnx") {
    // Only the first word after the name is the key; further words are ignored, and none gives an
    // empty key.
    return as_command(dnx_lookup(verb, rest.empty() ? std::string_view() : rest.front()));
  }
  if (std::optional<std::string_view> tool = tool_of_cash_name(first)) {
    return tool_route(call, routes, *tool, rest);
  }
  // A mount that does not claim the domain and verb falls through to waymark, which gets the whole
  // word list.
  if (auto mounted = mounted_route(call, domain, verb, rest)) return std::move(*mounted);
  return waymark_route(call, words);
}

}  // namespace

HandlerResult run_cash(const ToolCall& call, const CashRoutes& routes) {
  const std::string line = text_argument(call.arguments, "line");
  Command command = dispatch(call, routes, cash_words(line));
  if (!command) return std::unexpected(std::move(command.error()));
  CashAnswer& answer = *command;

  // Only a successful command's text is stored, and the card body is a character-safe cut of it
  // while the full bytes stay retrievable by address.
  auto addr = store_object(answer.text);
  if (!addr) return std::unexpected(failed(std::move(addr.error())));
  const std::string store = "chassis." + chassis::chassis_name();
  const std::string sep(kSeparator);

  CardAnswer card;
  // The heading is fixed, not the livery's: its mark is the object's, whatever the bcid glyph.
  card.heading = "◇" + addr->substr(0, 16) + sep + std::to_string(answer.text.size()) + " byte(s)" +
                 sep + "rc " + std::to_string(answer.rc) + sep + store + sep + line;
  card.body = std::string(cut_on_character(answer.text, kCardBodyBytes));
  card.what_changed = "body stored content-addressed";
  card.bcid = *addr;
  // A command's own structured content, the dnx pull answer, replaces the stored-object record.
  card.structured = answer.structured
                        ? std::move(*answer.structured)
                        : velmara::write_stored_object(*addr, answer.text.size(), answer.rc, store,
                                                       record_head(answer.text));
  card.already_billed = answer.already_billed;
  return card;
}

}  // namespace tarnwick_mcp
