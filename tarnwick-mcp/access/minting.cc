#include "tarnwick-mcp/access/minting.h"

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
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/access/plans.h"
#include "tarnwick/directory.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;

int fail(std::string_view message) {
  platform::write_standard_error("tarnwick-mcp: " + std::string(message) + "\n");
  return 2;
}

// The argument after the first occurrence of option; absent when the option is missing or is
// the last argument.
std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// An unsigned decimal number; anything else (signs, blanks, overflow) is unreadable.
std::optional<std::uint64_t> parse_hours(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A cell as its line of `cap list` shows it. Labels and lines come from whoever minted (the
// cap_mint gem takes any text): a line feed must not print a second, forged row, nor a control
// sequence act on the operator's terminal. Backslash is escaped too, so every escape reads
// back one way: \\ \n \r \t, \xNN for the other C0 controls and DEL, \uNNNN for the C1
// controls, the line and paragraph separators and the bidirectional controls, which can
// reorder what the line appears to say.
std::string listed(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = wire::decode_utf8(text, pos);
    if (!decoded) {
      wire::append_utf8(out, wire::kReplacementCharacter);  // never copied through as it stands
      continue;
    }
    const char32_t c = *decoded;
    auto hex = [&](int digits) {
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += wire::kLowerHexDigits[(c >> shift) & 0xF];
      }
    };
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      hex(2);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      out += "\\u";
      hex(4);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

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

std::int64_t expiry_after(std::int64_t now_us, std::uint64_t ttl_h) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_us < 0 ? 0 : now_us;
  const std::uint64_t room = static_cast<std::uint64_t>(kMax - now) / kMicrosPerHour;
  if (ttl_h > room) return kMax;
  return now + static_cast<std::int64_t>(ttl_h) * kMicrosPerHour;
}

std::expected<MintResult, std::string> mint_capability(const MintRequest& request) {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::os_random(bytes)) return std::unexpected("the OS random generator refused");
  std::string token = std::string(kTokenPrefix) + wire::hex_lower(bytes);
  std::string hash = qrm::sha256_hex(token);
  const std::int64_t expires_at = expiry_after(platform::wall_clock_us(), request.ttl_h);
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
  if (!row) return std::unexpected(row.error());
  return MintResult{std::move(token), std::move(hash), *row, expires_at};
}

namespace {

// A token that never reached standard output (closed, full, its reader gone) would leave a live
// bearer capability that nobody holds, part of it perhaps sitting in a pipe nobody reads. It is
// revoked at once, by the "revoked" row `cap revoke` writes, so caps.qrm keeps the whole story
// (minted, then revoked) where a tombstone would hide the minting; and the command fails.
int undelivered(const MintResult& minted, std::string_view label, const platform::OsError& cause) {
  const std::string why =
      "the token could not be written to standard output (" + cause.message + ")";
  std::vector<CapabilityRow> rows = read_capabilities();
  auto stored = std::ranges::find_if(rows, [&](const CapabilityRow& r) {
    return r.row == minted.row && r.token_sha256 == minted.hash;
  });
  std::expected<std::uint64_t, std::string> revoked =
      std::unexpected("caps.qrm row " + std::to_string(minted.row) + " cannot be read back");
  if (stored != rows.end()) revoked = append_capability_row(revocation_of(*stored, "cli"));
  if (!revoked) {
    return fail(why + ", and its capability could not be revoked (" + revoked.error() +
                "); it stays live until revoked: tarnwick-mcp cap revoke " + std::string(label) +
                ", or cap_revoke with hash " + minted.hash);
  }
  return fail(why + "; its capability was revoked at once (caps.qrm row " +
              std::to_string(*revoked) + ")");
}

}  // namespace

int cap_mint_command(std::span<const std::string> args) {
  auto line_key = option_value(args, "--line");
  if (!line_key) {
    return fail("cap mint --line <line> [--plan fleet|client|user] [--ttl-h 24] [--label <label>]");
  }
  const std::string plan = option_value(args, "--plan").value_or("client");
  const std::string label = option_value(args, "--label").value_or("unlabelled");
  std::uint64_t hours = kDefaultTtlHours;
  if (auto text = option_value(args, "--ttl-h")) hours = parse_hours(*text).value_or(hours);

  auto directory = tarnwick::open_directory(tarnwick::directory_path());
  if (!directory) return fail(directory.error());
  auto found = tarnwick::resolve_line(*directory, *line_key);
  if (!found) return fail(found.error());
  if (!*found) {
    return fail("no such line: " + *line_key + " · enroll it first: tarnwick enroll \"" +
                *line_key + "\" --seat " + chassis::chassis_name());
  }
  const tarnwick::Line& line = **found;

  MintRequest request;
  request.line = line.name;
  request.plan = plan;
  request.scope = "our";
  request.ttl_h = hours;
  request.label = label;
  request.for_bcid = tarnwick::bcid_hex(line.bcid);
  request.minted_by = "cli";
  auto minted = mint_capability(request);
  if (!minted) return fail(minted.error());

  // The one place the token is ever shown: standard output, nothing else.
  if (auto shown = platform::write_standard_output(minted->token + "\n"); !shown) {
    return undelivered(*minted, label, shown.error());
  }
  platform::write_standard_error("minted: caps.qrm row " + std::to_string(minted->row) +
                                 " · line " + *line_key + " · plan " + plan + " · " +
                                 std::to_string(hours) + " h · label " + label +
                                 " · the token above is shown ONCE; only its hash is stored\n");
  return 0;
}

int cap_list_command() {
  std::string out;
  for (const CapabilityRow& row : read_capabilities()) {
    // One line per row, whatever its cells hold.
    out += wire::pad_right(listed(row.kind), 8) + " " + wire::pad_right(listed(row.label), 18) +
           " " + wire::pad_right(listed(row.line), 22) + " " +
           wire::pad_right(listed(row.plan), 8) + " sha " +
           listed(wire::first_scalars(row.token_sha256, 12)) + "… expires " +
           std::to_string(row.expires_at) + "\n";
  }
  (void)platform::write_standard_output(out);
  return 0;
}

int cap_revoke_command(std::string_view label) {
  std::vector<CapabilityRow> rows = read_capabilities();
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

}  // namespace tarnwick_mcp
