// phone_text and phone_call: a text held in the recipient's inbox, a call that wakes its seat.
#include "chassis/environment.h"
#include "platform/system.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tools/phone/phone_common.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"

namespace tarnwick_mcp {

// Sends a text as the presented line: the sender is checked first, then an empty body is refused
// before the directory or the tables are touched, so a refused text leaves nothing held. Only the
// body is checked for emptiness; an empty `to` goes to resolve like any other name.
HandlerResult phone_text_tool(const ToolCall& call) {
  auto sender = require_presented_line(call);
  if (!sender) return std::unexpected(sender.error());
  const std::string to = text_argument(call.arguments, "to");
  const std::string body = text_argument(call.arguments, "body");
  if (body.empty()) return std::unexpected(failed("an empty text is not a text"));

  auto directory = phone::require_directory(call);
  if (!directory) return std::unexpected(directory.error());
  // resolve answers in two layers: an error when the lookup itself fails, passed on unchanged, and
  // an empty inner value when no line matches, which the REFUSÉ branch below turns into a refusal
  // that also prints the enroll command for this seat.
  auto found = phone::resolve(**directory, to);
  if (!found) return std::unexpected(found.error());
  const Livery& livery = call.state.livery;
  if (!*found) {
    return std::unexpected(failed(card_title(livery, "refuse", "REFUSÉ") + " · to " + to +
                                  " · from " + sender->name +
                                  "\nno such line · nothing held, nothing sent\nenroll: tarnwick "
                                  "enroll \"" +
                                  to + "\" --seat " + chassis::chassis_name()));
  }
  const tarnwick::Line& recipient = **found;

  auto tables = phone::require_tables(call);
  if (!tables) return std::unexpected(tables.error());
  // The text is stored for the recipient's bcid under the sender's name, stamped with the wall
  // clock in microseconds; the returned seq is what the card shows, and a store failure becomes a
  // plain failure.
  auto seq =
      tarnwick::send_text(**tables, recipient.bcid, sender->name, body, platform::wall_clock_us());
  if (!seq) return std::unexpected(failed(seq.error()));

  // A hearing set that cannot be read counts as not heard: the text is held either way.
  auto heard = tarnwick::hears(**tables, recipient.bcid);
  // Whether the text injects depends only on the recipient's hearing set holding the sender's
  // name, the name phone_subscribe records; it changes the card's wording, not what was stored.
  const bool injects = heard && heard->contains(sender->name);
  const std::string seq_text = std::to_string(*seq);

  CardAnswer card;
  card.title = card_title(livery, "texto", "TEXTO");
  card.heading = livery.text_glyph + " " + card.title + " · to " + recipient.name + " " +
                 recipient.number + " · from " + sender->name;
  card.body = body + "\n" +
              (injects ? "delivered · subscribed, it will inject"
                       : "held · not subscribed; the line reads it on its next inbox") +
              " · seq " + seq_text;
  card.what_changed = "seq " + seq_text + " · " + (injects ? "will inject" : "held");
  card.bcid = phone::bcid_prefix(recipient, 12);
  return card;
}

// Places a call the way phone_text sends a text, except that an empty body is not refused and an
// unknown recipient gets no_such_line instead of the REFUSÉ card with its enroll hint.
HandlerResult phone_call_tool(const ToolCall& call) {
  auto caller = require_presented_line(call);
  if (!caller) return std::unexpected(caller.error());
  const std::string to = text_argument(call.arguments, "to");
  const std::string body = text_argument(call.arguments, "body");

  auto directory = phone::require_directory(call);
  if (!directory) return std::unexpected(directory.error());
  auto found = phone::resolve(**directory, to);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(no_such_line(to + " · a call to nobody is refused"));
  const tarnwick::Line& recipient = **found;

  auto tables = phone::require_tables(call);
  if (!tables) return std::unexpected(tables.error());
  auto seq =
      tarnwick::place_call(**tables, recipient.bcid, caller->name, body, platform::wall_clock_us());
  if (!seq) return std::unexpected(failed(seq.error()));
  const std::string seq_text = std::to_string(*seq);

  const Livery& livery = call.state.livery;
  CardAnswer card;
  card.title = card_title(livery, "appel", "APPEL");
  card.heading = livery.call_glyph + " " + card.title + " · to " + recipient.name + " " +
                 recipient.number + " · from " + caller->name;
  card.body = body + "\nplaced · seq " + seq_text +
              " · the seat stops and picks up · a call for text-sized news is a ledger offense";
  card.what_changed = "call " + seq_text + " placed";
  card.bcid = phone::bcid_prefix(recipient, 12);
  return card;
}

}  // namespace tarnwick_mcp
