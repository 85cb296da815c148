/*
 * Mints, lists and revokes capability tokens, both as CLI commands and as tools. mint_capability
 * draws 32 OS-random bytes and writes them as lowercase hex after kTokenPrefix. It then appends a
 * "cap" row that holds only the token's SHA-256, the plan's ceilings and an expiry from
 * expiry_after, and hands the token back to its caller once. Revocation never edits a row: it
 * appends a copy of the capability's row with kind "revoked". The CLI commands print to standard
 * output and standard error and return 2 on failure. The tool forms return refusals as
 * HandlerError values that carry the frame's refusal object.
 */
#include "tarnwick-mcp/minting.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "chassis/environment.h"
#include "hashing/sha256.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/capabilities.h"
#include "tarnwick-mcp/plans.h"
#include "tarnwick/directory.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// One hour in microseconds (3,600,000,000); expiry_after multiplies hours by this.
constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::uint64_t kDefaultTtlHours = 24;

// Every CLI failure exits with status 2, and the message is prefixed with the program name.
int fail(std::string_view message) {
  platform::write_standard_error("tarnwick-mcp: " + std::string(message) + "\n");
  return 2;
}

// The argument after the first occurrence of option; absent when the option is missing or is
// the last argument.
std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::string_view option) {
  // Only the first occurrence counts, and the next argument is taken whatever it is. For example,
  // {"--line", "--plan"} gives "--plan" as the value of --line.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// An unsigned decimal number; anything else (signs, blanks, overflow) is unreadable.
std::optional<std::uint64_t> parse_hours(std::string_view text) {
  // from_chars rejects signs and blanks and reports overflow as an error. The ptr != end check
  // refuses trailing text: "12h" reads 12 but is refused.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Text padded with spaces to width characters; longer text is kept whole.
std::string padded(std::string_view text, std::size_t width) {
  // Width is counted in Unicode scalars, not bytes, so a two-byte "é" pads as one column and the
  // list columns line up.
  std::string out(text);
  for (std::size_t n = wire::count_scalars(text); n < width; ++n) out += ' ';
  return out;
}

// Copies every field of the capability, so the revoked row carries the same hash, line and
// ceilings; only kind and minted_by differ from the original.
CapabilityValues revocation_of(const CapabilityRow& row, std::string minted_by) {
  CapabilityValues values;
  values.kind = "revoked";
  values.label = row.label;
  values.line = row.line;
  values.plan = row.plan;
  values.token_sha256 = row.token_sha256;
  values.expires_at = row.expires_at;
  values.scope = row.scope;
  values.for_bcid = row.for_bcid;
  values.minted_by = std::move(minted_by);
  values.per_minute = row.per_minute;
  values.per_day = row.per_day;
  values.single_use = row.single_use;
  return values;
}

// A refusal as the frame answers it: the refusal text, with the frame's refusal object.
HandlerResult refuse(const ToolCall& call, velmara::RefusalClass refusal_class,
                     std::string_view detail) {
  // Builds the same four keys as the frame's refusal_object, so a refusal from here looks like one
  // from the frame.
  std::string text = velmara::refusal_text(refusal_class, detail);
  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("error", text)
      .add("tool", call.tool)
      .add("chassis", chassis::chassis_name())
      .add("role", velmara::role_name(call.state.role));
  return std::unexpected(HandlerError{std::move(text), wire::json_write(structured)});
}

// A string argument without surrounding white space; missing or not a string is empty.
std::string argument(const ToolCall& call, std::string_view name) {
  const wire::JsonValue* value = wire::json_member(call.arguments, name);
  const std::string* text = value ? value->as_string() : nullptr;
  // For example, "  ops " gives "ops", while a number or null argument gives an empty string,
  // which callers treat as missing.
  return text ? std::string(wire::trim(*text)) : std::string();
}

// ttl_h: a JSON number clamped to 0 ... 4 294 967 295 and truncated toward zero; 0, missing or
// not a number is 24.
std::uint64_t tool_hours(const wire::JsonValue* value) {
  constexpr double kMaxHours = 4294967295.0;
  std::optional<double> n = value ? value->as_number() : std::nullopt;
  // !(*n > 0) is also true for NaN and for negatives, so both get the default of 24.
  if (!n || !(*n > 0)) return kDefaultTtlHours;
  const auto hours = static_cast<std::uint64_t>(*n < kMaxHours ? *n : kMaxHours);
  // Truncation can give 0 for input between 0 and 1: 0.5 becomes 0 and then 24. A value of 1e12
  // clamps to 4294967295.
  return hours == 0 ? kDefaultTtlHours : hours;
}

}  // namespace

// A negative now counts as 0. room is how many whole hours fit before the int64 maximum, and a
// larger ttl saturates to that maximum instead of overflowing. Example: now 1,000,000 µs and ttl
// 24 give 1,000,000 + 86,400,000,000.
std::int64_t expiry_after(std::int64_t now_us, std::uint64_t ttl_h) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_us < 0 ? 0 : now_us;
  const std::uint64_t room = static_cast<std::uint64_t>(kMax - now) / kMicrosPerHour;
  if (ttl_h > room) return kMax;
  return now + static_cast<std::int64_t>(ttl_h) * kMicrosPerHour;
}

std::expected<MintResult, std::string> mint_capability(const MintRequest& request) {
  std::array<std::uint8_t, 32> bytes{};
  // When the OS generator fails, no token is made and no row is appended.
  if (!platform::os_random(bytes)) return std::unexpected("the OS random generator refused");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(kTokenPrefix);
  for (std::uint8_t b : bytes) {
    // Each byte becomes two hex digits, high nibble first: 0xA7 gives "a7". The token is therefore
    // the prefix plus 64 characters.
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  // Only this hash goes into the row; the token itself lives only in the returned MintResult.
  std::string hash = qrm::sha256_hex(token);
  const std::int64_t expires_at = expiry_after(platform::wall_clock_us(), request.ttl_h);
  // The ceilings depend on the plan name alone; the request carries none.
  const Ceilings ceilings = plan_ceilings(request.plan);

  CapabilityValues values;
  values.kind = "cap";
  values.label = request.label;
  values.line = request.line;
  values.plan = request.plan;
  values.token_sha256 = hash;
  values.expires_at = expires_at;
  values.scope = request.scope;
  values.for_bcid = request.for_bcid;
  values.minted_by = request.minted_by;
  values.per_minute = ceilings.per_minute;
  values.per_day = ceilings.per_day;
  values.single_use = request.single_use;
  auto row = append_capability_row(values);
  // On a failed append the token is dropped and never reaches the caller.
  if (!row) return std::unexpected(row.error());
  return MintResult{std::move(token), std::move(hash), *row, expires_at};
}

int cap_mint_command(std::span<const std::string> args) {
  auto line_key = option_value(args, "--line");
  if (!line_key) {
    return fail("cap mint --line <line> [--plan fleet|client|user] [--ttl-h 24] [--label <label>]");
  }
  // The defaults are plan "client" and label "unlabelled". An unreadable --ttl-h value silently
  // keeps 24 hours.
  const std::string plan = option_value(args, "--plan").value_or("client");
  const std::string label = option_value(args, "--label").value_or("unlabelled");
  std::uint64_t hours = kDefaultTtlHours;
  if (auto text = option_value(args, "--ttl-h")) hours = parse_hours(*text).value_or(hours);

  auto directory = tarnwick::open_directory(tarnwick::directory_path());
  if (!directory) return fail(directory.error());
  auto found = tarnwick::resolve_line(*directory, *line_key);
  if (!found) return fail(found.error());
  // The outer expected reports a lookup failure; an empty inner value means the directory has no
  // such line.
  if (!*found) {
    return fail("no such line: " + *line_key + " · enroll it first: tarnwick enroll \"" +
                *line_key + "\" --seat " + chassis::chassis_name());
  }
  const tarnwick::Line& line = **found;

  MintRequest request;
  request.line = line.name;
  request.plan = plan;
  // A CLI mint always has scope "our" and minted_by "cli", and single_use keeps MintRequest's
  // default.
  request.scope = "our";
  request.ttl_h = hours;
  request.label = label;
  request.for_bcid = tarnwick::bcid_hex(line.bcid);
  request.minted_by = "cli";
  auto minted = mint_capability(request);
  if (!minted) return fail(minted.error());

  // The one place the token is ever shown: standard output, nothing else.
  (void)platform::write_standard_output(minted->token + "\n");
  // The summary goes to standard error, so standard output holds nothing but the token line for a
  // pipe to capture.
  platform::write_standard_error("minted: caps.qrm row " + std::to_string(minted->row) +
                                 " · line " + *line_key + " · plan " + plan + " · " +
                                 std::to_string(hours) + " h · label " + label +
                                 " · the token above is shown ONCE; only its hash is stored\n");
  return 0;
}

int cap_list_command() {
  std::string out;
  for (const CapabilityRow& row : read_capabilities()) {
    // Writes one line per row, revoked rows included. The hash is cut to 12 characters and the
    // expiry is shown as raw microseconds.
    out += padded(row.kind, 8) + " " + padded(row.label, 18) + " " + padded(row.line, 22) + " " +
           padded(row.plan, 8) + " sha " + row.token_sha256.substr(0, 12) + "… expires " +
           std::to_string(row.expires_at) + "\n";
  }
  (void)platform::write_standard_output(out);
  return 0;
}

int cap_revoke_command(std::string_view label) {
  std::vector<CapabilityRow> rows = read_capabilities();
  // Searches from the end, so the newest "cap" row with exactly this label is the one copied as
  // revoked, with minted_by "cli".
  auto last = std::find_if(rows.rbegin(), rows.rend(), [&](const CapabilityRow& r) {
    return r.kind == "cap" && r.label == label;
  });
  if (last == rows.rend()) {
    return fail("no live capability labelled '" + std::string(label) + "'");
  }
  auto row = append_capability_row(revocation_of(*last, "cli"));
  if (!row) return fail(row.error());
  (void)platform::write_standard_output("revoked: caps.qrm row " + std::to_string(*row) + "\n");
  return 0;
}

HandlerResult cap_mint_tool(const ToolCall& call) {
  const ServerState& state = call.state;
  // The role is checked before any argument is read, so a non-authority caller is refused whatever
  // it sent.
  if (state.role != velmara::Role::kAuthority) {
    return refuse(call, velmara::RefusalClass::kNotThisRole, "cap_mint is served by the authority");
  }
  using velmara::RefusalClass;

  std::string plan_text = argument(call, "plan");
  // The plan defaults to user, and guest is the only plan that relaxes the line and for_bcid
  // requirements below.
  velmara::Plan plan = velmara::Plan::kUser;
  if (!plan_text.empty()) {
    auto parsed = velmara::parse_plan(plan_text);
    if (!parsed) return refuse(call, RefusalClass::kNotOnThisPlan, parsed.error());
    plan = *parsed;
  }
  const bool guest = plan == velmara::Plan::kGuest;

  std::string line_text = argument(call, "line");
  if (line_text.empty()) {
    if (!guest) return refuse(call, RefusalClass::kNotOnThisPlan, "cap_mint needs line");
    // Only a guest may omit line, and the line then becomes "guest".
    line_text = "guest";
  }
  const std::string for_bcid = argument(call, "for_bcid");
  if (for_bcid.empty() && !guest) {
    return refuse(call, RefusalClass::kNotOnThisPlan, "identity unproven: cap_mint needs for_bcid");
  }
  std::string scope_text = argument(call, "scope");
  velmara::Scope scope = velmara::Scope::kOur;
  if (!scope_text.empty()) {
    auto parsed = velmara::parse_scope(scope_text);
    if (!parsed) return refuse(call, RefusalClass::kNotOnThisPlan, parsed.error());
    scope = *parsed;
  }
  const std::uint64_t hours = tool_hours(wire::json_member(call.arguments, "ttl_h"));
  std::string label = argument(call, "label");
  // The default label is "mint:<line>:<wall-clock µs>".
  if (label.empty()) label = "mint:" + line_text + ":" + std::to_string(platform::wall_clock_us());
  const wire::JsonValue* single = wire::json_member(call.arguments, "single_use");
  // Anything other than a JSON boolean counts as false.
  const bool single_use = single ? single->as_bool().value_or(false) : false;

  MintRequest request;
  std::string holder = "unproven guest";
  // A guest skips the directory entirely: it has an empty for_bcid and the holder "unproven
  // guest".
  if (guest) {
    request.line = line_text;
    request.for_bcid = "";
  } else {
    // Uses a copy of the directory the server already holds, otherwise opens it from its path.
    auto directory = state.directory
                         ? std::expected<tarnwick::Directory, std::string>(*state.directory)
                         : tarnwick::open_directory(tarnwick::directory_path());
    if (!directory) return refuse(call, RefusalClass::kNoSuchLine, directory.error());
    auto line = tarnwick::resolve_line(*directory, line_text);
    if (!line) return refuse(call, RefusalClass::kNoSuchLine, line.error());
    if (!*line) return refuse(call, RefusalClass::kNoSuchLine, line_text);
    // for_bcid goes through the same resolve_line as the line name and must name an enrolled line.
    // The row stores its bcid_hex form, and the holder shown is that line's name.
    auto proven = tarnwick::resolve_line(*directory, for_bcid);
    if (!proven || !*proven) {
      return refuse(call, RefusalClass::kIdentityUnproven,
                    "for_bcid " + for_bcid + " resolves to no enrolled line");
    }
    request.line = (*line)->name;
    request.for_bcid = tarnwick::bcid_hex((*proven)->bcid);
    holder = (*proven)->name;
  }
  const std::string presenter = display_form(call.line);
  request.plan = std::string(velmara::plan_name(plan));
  request.scope = std::string(velmara::scope_name(scope));
  request.ttl_h = hours;
  request.label = label;
  // minted_by records the presenter's display form, not the holder.
  request.minted_by = presenter;
  request.single_use = single_use;
  auto minted = mint_capability(request);
  if (!minted) return refuse(call, RefusalClass::kNotOnThisPlan, minted.error());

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
  // The card's bcid field carries the 16-character hash prefix, not a bcid.
  card.bcid = short_hash;
  card.structured =
      velmara::write_mint_reply(minted->token, minted->hash, minted->row, minted->expires_at);
  return card;
}

HandlerResult cap_revoke_tool(const ToolCall& call) {
  // The hash is lowercased so uppercase input matches the stored lowercase hex. When a hash is
  // given, line is ignored.
  const std::string hash = wire::ascii_lower(argument(call, "hash"));
  const std::string line = hash.empty() ? argument(call, "line") : std::string();
  if (hash.empty() && line.empty()) {
    return refuse(call, velmara::RefusalClass::kNotOnThisPlan, "cap_revoke needs hash or line");
  }
  const std::string who = display_form(call.line);
  // minted_by on each revocation row records both the presenter and this chassis.
  const std::string minted_by = who + ":" + chassis::chassis_name();

  std::vector<CapabilityRow> rows = read_capabilities();
  // The kind of the last row carrying each hash, kept current as revocations are appended.
  std::map<std::string, std::string, std::less<>> last_kind;
  // A later row for the same hash overwrites an earlier one, so each entry ends up holding the
  // newest kind.
  for (const CapabilityRow& r : rows) last_kind[r.token_sha256] = r.kind;

  std::vector<std::uint64_t> revoked;
  for (const CapabilityRow& r : rows) {
    if (r.kind != "cap") continue;
    // Lines match case-insensitively; hashes must match exactly after lowercasing.
    if (hash.empty() ? !wire::ascii_iequals(r.line, line) : r.token_sha256 != hash) continue;
    // Skips caps whose newest row is no longer "cap". Setting the entry to "revoked" after each
    // append stops two cap rows with the same hash from both being revoked.
    if (last_kind[r.token_sha256] != "cap") continue;
    auto appended = append_capability_row(revocation_of(r, minted_by));
    if (!appended) {
      return refuse(call, velmara::RefusalClass::kNotOnThisPlan, appended.error());
    }
    last_kind[r.token_sha256] = "revoked";
    revoked.push_back(*appended);
  }

  // The card's text list and the structured revoked_rows array hold the same row numbers in the
  // same order.
  std::string list = "[";
  wire::JsonValue rows_json = wire::JsonValue::array();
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
  // When nothing matched, the card body says so and what_changed reads "0 revoked"; the call is
  // still a success.
  card.body = revoked.empty()
                  ? std::string("nothing live to revoke")
                  : std::to_string(revoked.size()) + " cap(s) revoked · caps.qrm rows " + list +
                        " · every spoke refuses within 60 s";
  card.what_changed = std::to_string(revoked.size()) + " revoked";
  wire::JsonValue structured = wire::JsonValue::object();
  structured
      .add("request",
           hash.empty() ? velmara::write_revoke_by_line(line) : velmara::write_revoke_by_hash(hash))
      .add("revoked_rows", std::move(rows_json));
  card.structured = wire::json_write(structured);
  return card;
}

}  // namespace tarnwick_mcp
