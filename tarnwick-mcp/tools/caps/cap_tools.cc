/*
 * Serves the two capability tools over the shared ServerState carried by each call. The mint tool
 * first requires the authority role. It then reads plan, line, for_bcid, scope, ttl_h, label and
 * single_use from the arguments, and for any plan but guest resolves both line and for_bcid in the
 * directory. It passes the result to mint_capability as a MintRequest. The revoke tool reads the
 * whole capability table, works out each hash's latest row kind, and appends one revocation row
 * for each matching row that is still live. Both answer a card with structured content.
 */
#include "tarnwick-mcp/tools/caps/cap_tools.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/access/minting.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick/directory.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// ttl_h: a JSON number clamped to 0 ... 4 294 967 295 and truncated toward zero; 0, missing or
// not a number is the default.
std::uint64_t tool_hours(const wire::JsonValue* value) {
  constexpr double kMaxHours = 4294967295.0;
  std::optional<double> n = value ? value->as_number() : std::nullopt;
  // The negated comparison sends NaN, negatives and zero to the default, and so does a missing or
  // non-numeric value; -3 gives kDefaultTtlHours.
  if (!n || !(*n > 0)) return kDefaultTtlHours;
  // Clamping before the cast keeps the double within uint64 range; 1e12 becomes 4294967295, and
  // 0.5 truncates to 0, which the next line turns into the default.
  const auto hours = static_cast<std::uint64_t>(*n < kMaxHours ? *n : kMaxHours);
  return hours == 0 ? kDefaultTtlHours : hours;
}

}  // namespace

HandlerResult cap_mint_tool(const ToolCall& call) {
  const ServerState& state = call.state;
  // The role is checked before any argument is read, so on a non-authority server even a malformed
  // call gets kNotThisRole.
  if (state.role != velmara::Role::kAuthority) {
    return std::unexpected(
        refused(velmara::RefusalClass::kNotThisRole, "cap_mint is served by the authority"));
  }
  using velmara::RefusalClass;

  std::string plan_text = text_argument(call.arguments, "plan");
  velmara::Plan plan = velmara::Plan::kUser;
  if (!plan_text.empty()) {
    auto parsed = velmara::parse_plan(plan_text);
    if (!parsed) return std::unexpected(not_on_this_plan(parsed.error()));
    plan = *parsed;
  }
  // Guest relaxes the rules: line may be empty and becomes "guest", for_bcid is optional, and no
  // directory lookup happens.
  const bool guest = plan == velmara::Plan::kGuest;

  std::string line_text = text_argument(call.arguments, "line");
  if (line_text.empty()) {
    if (!guest) return std::unexpected(not_on_this_plan("cap_mint needs line"));
    line_text = "guest";
  }
  const std::string for_bcid = text_argument(call.arguments, "for_bcid");
  if (for_bcid.empty() && !guest) {
    return std::unexpected(not_on_this_plan("identity unproven: cap_mint needs for_bcid"));
  }
  std::string scope_text = text_argument(call.arguments, "scope");
  velmara::Scope scope = velmara::Scope::kOur;
  if (!scope_text.empty()) {
    auto parsed = velmara::parse_scope(scope_text);
    if (!parsed) return std::unexpected(not_on_this_plan(parsed.error()));
    scope = *parsed;
  }
  const std::uint64_t hours = tool_hours(wire::json_member(call.arguments, "ttl_h"));
  std::string label = text_argument(call.arguments, "label");
  // The default label is built from the line and the wall clock in microseconds, e.g.
  // "mint:ops:123456".
  if (label.empty()) label = "mint:" + line_text + ":" + std::to_string(platform::wall_clock_us());
  const wire::JsonValue* single = wire::json_member(call.arguments, "single_use");
  // A single_use value that is present but not a JSON bool reads as false.
  const bool single_use = single ? single->as_bool().value_or(false) : false;

  MintRequest request;
  std::string holder = "unproven guest";
  if (guest) {
    request.line = line_text;
    request.for_bcid = "";
  } else {
    // The directory already held in state is copied when present; otherwise it is opened from
    // directory_path, and a failure to open is answered as no_such_line.
    auto directory = state.directory
                         ? std::expected<tarnwick::Directory, std::string>(*state.directory)
                         : tarnwick::open_directory(tarnwick::directory_path());
    if (!directory) return std::unexpected(no_such_line(directory.error()));
    auto line = tarnwick::resolve_line(*directory, line_text);
    if (!line) return std::unexpected(no_such_line(line.error()));
    // resolve_line separates a lookup error from a line that is not found; both refuse, the second
    // naming the requested line text.
    if (!*line) return std::unexpected(no_such_line(line_text));
    // The for_bcid is resolved as a line too, and a lookup error or no match both refuse as
    // kIdentityUnproven.
    auto proven = tarnwick::resolve_line(*directory, for_bcid);
    if (!proven || !*proven) {
      return std::unexpected(refused(RefusalClass::kIdentityUnproven,
                                     "for_bcid " + for_bcid + " resolves to no enrolled line"));
    }
    request.line = (*line)->name;
    // The request carries the directory's canonical name and the hex bcid of the proven line, not
    // the raw argument text.
    request.for_bcid = tarnwick::bcid_hex((*proven)->bcid);
    holder = (*proven)->name;
  }
  const std::string presenter = display_form(call.line);
  request.plan = std::string(velmara::plan_name(plan));
  request.scope = std::string(velmara::scope_name(scope));
  request.ttl_h = hours;
  request.label = label;
  request.minted_by = presenter;
  request.single_use = single_use;
  auto minted = mint_capability(request);
  if (!minted) return std::unexpected(not_on_this_plan(minted.error()));

  // The card shows only the first 16 characters of the hash, and the token appears nowhere in the
  // card text.
  const std::string short_hash = minted->hash.substr(0, 16);
  const std::string row = std::to_string(minted->row);
  CardAnswer card;
  card.title = card_title(state.livery, "frapper", "FRAPPER");
  card.heading = card.title + " · " + request.line + " · " + request.plan + "/" + request.scope +
                 " · for " + holder + " · by " + presenter;
  card.body = "cap minted · " + short_hash + " · caps.qrm row " + row + "\nexpires " +
              std::to_string(minted->expires_at) + " · label " + label + " · single_use " +
              (single_use ? "true" : "false") +
              " · the token is in structuredContent once and nowhere else";
  card.what_changed = "caps.qrm row " + row;
  card.bcid = short_hash;
  // The structured reply is the only place the minted token is returned.
  card.structured =
      velmara::write_mint_reply(minted->token, minted->hash, minted->row, minted->expires_at);
  return card;
}

HandlerResult cap_revoke_tool(const ToolCall& call) {
  // The hash is lower-cased before being compared exactly with each row's token_sha256.
  const std::string hash = wire::ascii_lower(text_argument(call.arguments, "hash"));
  // When a hash is given, any line argument is ignored.
  const std::string line = hash.empty() ? text_argument(call.arguments, "line") : std::string();
  if (hash.empty() && line.empty()) {
    return std::unexpected(not_on_this_plan("cap_revoke needs hash or line"));
  }
  const std::string who = display_form(call.line);
  // The revocation rows record the caller together with this chassis's name.
  const std::string minted_by = who + ":" + chassis::chassis_name();

  std::vector<CapabilityRow> rows = read_capabilities();
  // The kind of the last row carrying each hash, kept current as revocations are appended.
  std::map<std::string, std::string, std::less<>> last_kind;
  // Rows are read in table order, so each hash keeps the kind of its last row; cap H then revoked
  // H leaves last_kind[H] as "revoked", and H is skipped below.
  for (const CapabilityRow& r : rows) last_kind[r.token_sha256] = r.kind;

  std::vector<std::uint64_t> revoked;
  for (const CapabilityRow& r : rows) {
    if (r.kind != "cap") continue;
    // A line match ignores ASCII case, while a hash match is exact.
    if (hash.empty() ? !wire::ascii_iequals(r.line, line) : r.token_sha256 != hash) continue;
    // Checking the latest kind skips already-revoked hashes, and because it is updated after each
    // append, a second "cap" row with the same hash is not revoked twice.
    if (last_kind[r.token_sha256] != "cap") continue;
    auto appended = append_capability_row(revocation_of(r, minted_by));
    // The first failed append returns the error, and rows appended earlier in this loop stay in
    // the table.
    if (!appended) {
      return std::unexpected(not_on_this_plan(appended.error()));
    }
    last_kind[r.token_sha256] = "revoked";
    revoked.push_back(*appended);
  }

  std::string list = "[";
  wire::JsonValue rows_json = wire::JsonValue::array();
  // One pass builds both the card's text list, e.g. "[4, 9]", and the JSON array of the same row
  // numbers.
  for (std::size_t i = 0; i < revoked.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(revoked[i]);
    rows_json.push(revoked[i]);
  }
  list += "]";

  CardAnswer card;
  card.title = card_title(call.state.livery, "revoquer", "RÉVOQUER");
  card.heading = card.title + " · " +
                 (hash.empty() ? "line " + line : "cap " + hash.substr(0, 16)) + " · by " + who;
  card.body = revoked.empty()
                  ? std::string("nothing live to revoke")
                  : std::to_string(revoked.size()) + " cap(s) revoked · caps.qrm rows " + list +
                        " · every spoke refuses within 60 s";
  card.what_changed = std::to_string(revoked.size()) + " revoked";
  wire::JsonValue structured = wire::JsonValue::object();
  // The structured answer echoes the request form (by hash or by line) together with the revoked
  // row numbers.
  structured
      .add("request",
           hash.empty() ? velmara::write_revoke_by_line(line) : velmara::write_revoke_by_hash(hash))
      .add("revoked_rows", std::move(rows_json));
  card.structured = wire::json_write(structured);
  return card;
}

}  // namespace tarnwick_mcp
