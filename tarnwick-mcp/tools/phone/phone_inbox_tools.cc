// phone_inbox and phone_read: what a line holds, and reading as the acknowledgement.
#include "platform/system.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tools/phone/phone_common.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// id is the text's seq, the same number phone_read takes.
wire::JsonValue message_json(const tarnwick::Text& text) {
  wire::JsonValue message = wire::JsonValue::object();
  message.add("id", text.seq).add("from", text.from).add("at", text.sent_at).add("body", text.body);
  return message;
}

// The first 160 characters of the body on one line.
std::string excerpt(std::string_view body) {
  // Cut to 160 scalars by first_scalars, then each newline becomes a space, so one message fills
  // one body line.
  std::string out(wire::first_scalars(body, 160));
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

HandlerResult phone_inbox_tool(const ToolCall& call) {
  const std::string who = text_argument(call.arguments, "who");
  tarnwick::Line line;
  // who reads another line through the directory; without it the presented line is used, and no
  // directory is needed.
  if (!who.empty()) {
    auto directory = phone::require_directory(call);
    if (!directory) return std::unexpected(directory.error());
    auto found = phone::resolve(**directory, who);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(no_such_line(who));
    line = std::move(**found);
  } else {
    auto presented = require_presented_line(call);
    if (!presented) return std::unexpected(presented.error());
    line = std::move(*presented);
  }

  // all takes precedence over since, since alone selects kSince, and neither gives unread.
  // Example: all:true with since:5 shows the whole hold.
  tarnwick::InboxMode mode = tarnwick::InboxMode::kUnread;
  const std::optional<std::uint64_t> since = number_argument(call.arguments, "since");
  if (flag_argument(call.arguments, "all")) {
    mode = tarnwick::InboxMode::kWholeHold;
  } else if (since) {
    mode = tarnwick::InboxMode::kSince;
  }

  auto tables = phone::require_tables(call);
  if (!tables) return std::unexpected(tables.error());
  // 0 is passed when since is absent; the mode decides whether it is used.
  auto view = tarnwick::inbox_view(**tables, line.bcid, mode, since.value_or(0));
  if (!view) return std::unexpected(failed(view.error()));

  std::string body = tarnwick::inbox_summary(*view) + "\n";
  std::uint64_t injecting = 0;
  wire::JsonValue messages = wire::JsonValue::array();
  for (const tarnwick::Text& text : view->shown) {
    // ⊳ marks a text flagged would_inject, and each one is counted for what_changed.
    if (text.would_inject) ++injecting;
    body += std::string(text.would_inject ? "⊳" : "·") + " #" + std::to_string(text.seq) + " " +
            wire::pad_right(text.from, 14) + " " + excerpt(text.body) + "\n";
    messages.push(message_json(text));
  }

  std::string first_part;
  // When nothing is shown the read cursor is left untouched.
  if (view->shown.empty()) {
    // Tells an empty hold apart from a hold with nothing new in it.
    body +=
        view->held == 0 ? "nothing held" : "nothing new · phone_inbox all:true for the whole hold";
    first_part =
        "nothing new · cursor " + phone::cursor_text(view->cursor) + " · read cursor unchanged";
  } else {
    // The cursor moves to the highest seq the view reports as shown. Example: #4 and #7 shown move
    // it to #7.
    const std::uint64_t highest = view->highest_shown.value_or(0);
    auto moved =
        tarnwick::advance_read_cursor(**tables, line.bcid, highest, platform::wall_clock_us());
    // A failed cursor move fails the whole call, even though the body is already built.
    if (!moved) return std::unexpected(failed(moved.error()));
    first_part =
        std::to_string(view->shown.size()) + " shown · read cursor → #" + std::to_string(highest);
  }

  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("messages", std::move(messages))
      .add("held", view->held)
      .add("unread", view->unread)
      .add("cursor", view->cursor ? wire::JsonValue(*view->cursor) : wire::JsonValue());

  const Livery& livery = call.state.livery;
  CardAnswer card;
  card.title = card_title(livery, "boite", "BOÎTE");
  card.heading = livery.text_glyph + " " + card.title + " · " + line.name + " · " +
                 std::to_string(view->unread) + " unread of " + std::to_string(view->held) +
                 " held";
  card.body = std::move(body);
  card.what_changed = first_part + " · " + std::to_string(injecting) + " would inject";
  card.bcid = phone::bcid_prefix(line, 12);
  card.structured = wire::json_write(structured);
  return card;
}

HandlerResult phone_read_tool(const ToolCall& call) {
  auto reader = require_presented_line(call);
  if (!reader) return std::unexpected(reader.error());
  const std::optional<std::uint64_t> id = number_argument(call.arguments, "id");
  // A missing id is refused before the tables are touched.
  if (!id) return std::unexpected(failed("id must be a held message number"));

  auto tables = phone::require_tables(call);
  if (!tables) return std::unexpected(tables.error());
  // Only the reader's own held texts are searched, so an id held by another line gives "no held
  // message".
  auto texts = tarnwick::inbox_for(**tables, reader->bcid);
  if (!texts) return std::unexpected(failed(texts.error()));
  const tarnwick::Text* text = nullptr;
  for (const tarnwick::Text& held : *texts) {
    if (held.seq == *id) {
      text = &held;
      break;
    }
  }
  const std::string id_text = std::to_string(*id);
  if (text == nullptr) {
    return std::unexpected(failed("no held message #" + id_text + " for " + reader->name));
  }
  // Reading moves the cursor to this id; the flag it returns decides whether the card says "→ #id"
  // or "unchanged".
  auto moved =
      tarnwick::advance_read_cursor(**tables, reader->bcid, *id, platform::wall_clock_us());
  if (!moved) return std::unexpected(failed(moved.error()));

  wire::JsonValue messages = wire::JsonValue::array();
  messages.push(message_json(*text));
  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("messages", std::move(messages));

  const Livery& livery = call.state.livery;
  CardAnswer card;
  card.title = card_title(livery, "lire", "LIRE");
  card.heading = livery.text_glyph + " " + card.title + " · #" + id_text + " · from " + text->from +
                 " · to " + reader->name;
  // The full body is shown, not the excerpt.
  card.body = "at " + std::to_string(text->sent_at) + "\n" + text->body;
  card.what_changed = std::string("read in full · read cursor ") +
                      (*moved ? "→ #" + id_text : std::string("unchanged")) +
                      " · delivery cursor unchanged";
  card.bcid = phone::bcid_prefix(*reader, 12);
  card.structured = wire::json_write(structured);
  return card;
}

}  // namespace tarnwick_mcp
