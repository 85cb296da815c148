// phone_dir and phone_whois: the directory as a caller sees it, behind the custody screen.
#include <map>

#include "platform/system.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tools/phone/custody.h"
#include "tarnwick-mcp/tools/phone/phone_common.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "tarnwick/retirement.h"
#include "velmara-wire/refusal.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The names of agent lines some live capability stands for (upper-cased for comparison): the
// last row carrying each token decides, so a revoked capability no longer counts.
std::vector<std::string> capable_line_names(std::int64_t now_us) {
  // Keyed by token hash and filled in read order, so the last row for a token replaces earlier
  // ones. A later row whose kind is not "cap" therefore drops that token.
  std::map<std::string, CapabilityRow> last_by_token;
  for (CapabilityRow& row : read_capabilities()) {
    last_by_token.insert_or_assign(row.token_sha256, std::move(row));
  }
  std::vector<std::string> names;
  for (const auto& [token, row] : last_by_token) {
    // An expires_at of 0 means no expiry; otherwise the row counts while expires_at is at or after
    // now. Example: expires_at 1000 at now 1000 still counts.
    if (row.kind == "cap" && (row.expires_at == 0 || row.expires_at >= now_us)) {
      // Lowercased here and in is_capable, so the match ignores ASCII case.
      names.push_back(wire::ascii_lower(row.line));
    }
  }
  return names;
}

bool is_capable(const std::vector<std::string>& names, std::string_view line_name) {
  const std::string lowered = wire::ascii_lower(line_name);
  for (const std::string& name : names) {
    if (name == lowered) return true;
  }
  return false;
}

// The screen's refusal when the text carries something that must stay in custody.
std::optional<HandlerError> custody_refusal(std::string_view text) {
  // When the listing cannot be produced the list is empty, and only the credential checks apply.
  const std::vector<std::string> names = coffer_listing().value_or(std::vector<std::string>{});
  if (auto finding = custody_finding(text, names)) {
    return refused(velmara::RefusalClass::kCustodyRefused, *finding);
  }
  return std::nullopt;
}

}  // namespace

HandlerResult phone_dir_tool(const ToolCall& call) {
  const bool all = flag_argument(call.arguments, "all");
  auto directory = phone::require_directory(call);
  if (!directory) return std::unexpected(directory.error());

  auto lines = tarnwick::current_lines(**directory);
  if (!lines) return std::unexpected(failed(lines.error()));

  // The pointers point into *lines, which outlives every use of them below.
  std::vector<const tarnwick::Line*> listed;
  std::uint64_t hidden = 0;
  {
    std::optional<std::vector<std::string>> capable;  // read only when an agent line needs it
    for (const tarnwick::Line& line : *lines) {
      // Only agent lines are filtered; lines of every other kind are always listed.
      if (!all && wire::ascii_iequals(line.kind, "agent")) {
        // Capabilities are read at most once per call, and only when an agent line is met without
        // all set.
        if (!capable) capable = capable_line_names(platform::wall_clock_us());
        if (!is_capable(*capable, line.name)) {
          ++hidden;
          continue;
        }
      }
      listed.push_back(&line);
    }
  }

  const Livery& livery = call.state.livery;
  std::string body;
  wire::JsonValue entries = wire::JsonValue::array();
  for (const tarnwick::Line* line : listed) {
    // The name is padded to 18 columns and the bcid cut to 12 hex digits.
    body += line->number + "  " + wire::pad_right(line->name, 18) + " [" + line->kind + "]" +
            phone::seat_part(*line) + "  " + livery.bcid_glyph + phone::bcid_prefix(*line, 12) +
            "\n";
    wire::JsonValue entry = wire::JsonValue::object();
    entry.add("number", line->number)
        .add("bcid", tarnwick::bcid_hex(line->bcid))
        .add("name", line->name)
        .add("kind", line->kind)
        .add("seat", line->seat ? wire::JsonValue(*line->seat) : wire::JsonValue());
    entries.push(std::move(entry));
  }
  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("lines", std::move(entries)).add("hidden_count", hidden);
  std::string structured_text = wire::json_write(structured);

  // The text body and the JSON are screened together; any finding refuses the whole answer, so
  // nothing partial goes out.
  if (auto refusal = custody_refusal(body + "\n" + structured_text)) {
    return std::unexpected(std::move(*refusal));
  }

  const std::string n = std::to_string(listed.size());
  CardAnswer card;
  card.title = card_title(livery, "annuaire", "ANNUAIRE");
  card.heading = card.title + " · " + n + " lines · les pages d'or";
  card.body = std::move(body);
  // Example: 3 listed and 2 hidden give "3 read · 2 hidden".
  card.what_changed = n + " read · " + std::to_string(hidden) + " hidden";
  card.structured = std::move(structured_text);
  return card;
}

HandlerResult phone_whois_tool(const ToolCall& call) {
  auto directory = phone::require_directory(call);
  if (!directory) return std::unexpected(directory.error());
  const std::string query = text_argument(call.arguments, "query");
  auto found = phone::resolve(**directory, query);
  if (!found) return std::unexpected(found.error());
  // A query that names no line gets no_such_line; a lookup failure comes back as failed.
  if (!*found) return std::unexpected(no_such_line(query));
  const tarnwick::Line& line = **found;

  std::string body =
      line.number + "  " + line.name + " [" + line.kind + "]" + phone::seat_part(line);
  // Only the body is screened; card.bcid is filled in after the screen.
  if (auto refusal = custody_refusal(body)) return std::unexpected(std::move(*refusal));

  CardAnswer card;
  card.title = card_title(call.state.livery, "qui-est-ce", "QUI EST-CE");
  card.heading = card.title + " · " + query;
  card.body = std::move(body);
  card.what_changed = "1 resolved";
  card.bcid = phone::bcid_prefix(line, 16);
  return card;
}

}  // namespace tarnwick_mcp
