// Answering one request the door has read: routing, the health check, the bearer request and
// the door's own refusal.
#include <algorithm>
#include <mutex>
#include <optional>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/standard_streams.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/authority/answer.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/door/door.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/version.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/body_builder.h"
#include "velmara-wire/envelope.h"
#include "velmara-wire/jsonrpc.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The JSON-RPC error code of a request whose capability did not validate.
constexpr int kCapabilityError = -32001;

// Used as the body of the 405 answer and as the recorded arguments of a door refusal.
constexpr std::string_view kEmptyObject = "{}";

// Returns the hub's product string for a hub, and one shared product string for every other role.
std::string product_of(velmara::Role role) {
  return role == velmara::Role::kHub ? "quillos.mcp" : "vozidorizu.mcp";
}

// A peer outside the fleet table sees only ok and the product; a fleet peer gets the fuller health
// record with version, chassis, role, edition and envelope version.
std::string health_body(const ServerState& state, bool fleet_peer) {
  const std::string product = product_of(state.role);
  if (!fleet_peer) return velmara::Body().json("ok", "true").text("product", product).done();
  const std::string role(velmara::role_name(state.role));
  return velmara::write_health({"velmara-mobile/" + role, std::string(kVersion),
                                chassis::chassis_name(), role, edition(),
                                std::string(velmara::kEnvelopeVersion), product});
}

// An address as the dns table may hold it: an IPv4 address alone or with a port.
std::optional<platform::SocketAddress> dns_ipv4(std::string_view value) {
  // A bare IP is tried first, then an address with a port; either way only an IPv4 result is
  // accepted, so IPv6 rows never match a peer.
  auto address = platform::parse_ip_address(value);
  if (!address) address = platform::parse_socket_address(value);
  if (!address || address->family != platform::AddressFamily::kIpv4) return std::nullopt;
  return address;
}

// The capability's presented line, or why there is none: the authority validates its own
// capabilities; a spoke or hub asks the authority (without the door lock: the exchange may take
// seconds, and holds up only this request).
std::expected<PresentedLine, std::string> validate(const ServerState& state,
                                                   const std::optional<std::string>& token) {
  if (!token) return std::unexpected(std::string("no capability presented"));
  // Roles other than the authority ask validate_with_authority. The authority validates locally,
  // but only once its phone tables are loaded.
  if (state.role != velmara::Role::kAuthority) {
    auto identity = validate_with_authority(*token);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return presented_line_of(*identity);
  }
  if (!state.phone_tables)
    return std::unexpected(std::string("authority phone tables unavailable"));
  return capability_presented_line(*token);
}

// Whether a refused request is given the offline answer instead of 401: a spoke answers its
// authority-served phone tools offline when the authority could not be reached. An authority
// that answered (refusing the capability, or with an HTTP error) was reached, and its refusal
// stands.
bool answered_offline(const ServerState& state, std::string_view error,
                      const std::expected<wire::JsonValue, std::string>& message) {
  // Only spokes fall back. An explicit capability refusal, or an error starting with "authority
  // HTTP", shows the authority was reached.
  if (state.role != velmara::Role::kSpoke) return false;
  if (error == velmara::refusal_text(velmara::RefusalClass::kCapabilityRefused) ||
      error.starts_with("authority HTTP")) {
    return false;
  }
  // The body must be a JSON object with method tools/call and params naming an authority-served
  // tool, so a tools/list from a spoke whose authority is down still gets 401.
  if (!message || !message->as_object() || text_argument(*message, "method") != "tools/call") {
    return false;
  }
  const wire::JsonValue* params = wire::json_member(*message, "params");
  return params && is_authority_served(text_argument(*params, "name"));
}

DoorResponse answer_bearer(const ServerState& state, const HttpRequest& request,
                           const platform::SocketAddress& peer, std::int64_t started_us) {
  // Token and caller are worked out before the validation result is examined, so both the offline
  // answer and the refusal card get the caller.
  const std::optional<std::string> token = bearer_token(request.lines());
  const std::string caller = caller_address(peer, request.lines());
  auto line = validate(state, token);
  // Parsed even when validation fails, because answered_offline needs the method and the tool name
  // from it.
  auto message = wire::json_parse(request.body());
  if (!line) {
    if (answered_offline(state, line.error(), message)) {
      return {200, offline_answer_for(state, *message, caller)};
    }
    {
      // Only the refusal bookkeeping takes the door lock. Its card is discarded, and the caller
      // gets a JSON-RPC error with a null id.
      std::lock_guard hold(*state.door_lock);
      // The card is the ledger's and the operator's; the caller is answered in JSON-RPC.
      (void)door_refusal(state, line.error(), caller, started_us);
    }
    return {401, velmara::write_response(
                     velmara::error_response(wire::JsonValue(), kCapabilityError, line.error()))};
  }
  // Replaces the peer with the caller address, which may come from X-Forwarded-For.
  line->peer = caller;
  // An unparsable body is checked only after validation, so a refused caller sees 401 before any
  // 400.
  if (!message) {
    return {400, velmara::write_response(velmara::parse_error_response(message.error()))};
  }
  std::optional<std::string> response = answer_message(state, *line, *message, *token);
  // When answer_message returns nothing, the request is acknowledged with 202 and an empty body.
  if (!response) return {202, ""};
  return {200, std::move(*response)};
}

}  // namespace

DoorResponse answer_request(const ServerState& state, const HttpRequest& request,
                            const platform::SocketAddress& peer, std::int64_t started_us) {
  // kDnx and kHealth run under the door lock; kPost does not, because answer_bearer takes the lock
  // only for refusals.
  switch (route_of(request.request_line())) {
    case Route::kDnx: {
      // Both are computed before the lock is taken, so the table reads in is_fleet_peer and
      // caller_address happen outside it.
      const bool fleet_peer = is_fleet_peer(peer, kPullLayers);
      const std::string caller = caller_address(peer, request.lines());
      std::lock_guard hold(*state.door_lock);
      return serve_dnx(state, request.request_line(), fleet_peer, caller);
    }
    case Route::kHealth: {
      std::lock_guard hold(*state.door_lock);
      return {200, health_body(state, is_fleet_peer(peer, kPullLayers))};
    }
    case Route::kPost:
      return answer_bearer(state, request, peer, started_us);
    case Route::kOther:
      break;
  }
  // kOther breaks out of the switch and lands on this 405.
  return {405, std::string(kEmptyObject)};
}

bool is_fleet_peer(const platform::SocketAddress& peer, std::span<const std::string_view> layers) {
  if (peer.family != platform::AddressFamily::kIpv4) return false;
  // The table is read again on every call. A missing table, or a missing scope or value column,
  // means no peer counts as fleet.
  auto table = chassis::read_table(chassis::table_path("dns.qrm"));
  if (!table) return false;
  const auto scope_at = qrm::field_position(*table, "scope");
  const auto value_at = qrm::field_position(*table, "value");
  if (!scope_at || !value_at) return false;
  bool found = false;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    // Once a match is found, the remaining rows are skipped.
    if (found) return;
    auto scope = row.text(scope_at);
    if (!scope || std::ranges::find(layers, std::string_view(*scope)) == layers.end()) return;
    auto value = row.text(value_at);
    if (!value) return;
    auto address = dns_ipv4(wire::trim(*value));
    found = address && address->ip_bytes().size() == 4 &&
            std::ranges::equal(address->ip_bytes(), peer.ip_bytes());
  });
  return found;
}

std::string caller_address(const platform::SocketAddress& peer,
                           std::span<const std::string> lines) {
  // X-Forwarded-For is honoured only from a peer in the forwarding layers and only when it parses
  // as an IP. Otherwise the socket peer's address is used.
  if (is_fleet_peer(peer, kForwardingLayers)) {
    if (auto forwarded = forwarded_for(lines)) {
      if (auto address = platform::parse_ip_address(*forwarded)) return platform::ip_text(*address);
    }
  }
  return platform::ip_text(peer);
}

std::string door_refusal(const ServerState& state, std::string_view error, std::string_view caller,
                         std::int64_t started_us) {
  // A default PresentedLine with only the peer set bills the refusal to no capability.
  PresentedLine nobody;
  nobody.peer = std::string(caller);
  const std::string verdict = "refused:" + std::string(error);
  BilledCall call;
  call.tool = "door";
  call.arguments_json = kEmptyObject;
  call.verdict = verdict;
  call.ok = false;
  call.exit_code = 1;
  call.result_text = "";
  call.started_us = started_us;
  auto row = bill_call(nobody, call);
  // A billing failure is only written to standard error, and the card still renders, marked
  // unbilled with row 0.
  if (!row) platform::write_standard_error("tarnwick-mcp: door unbilled: " + row.error() + "\n");

  CardParts card;
  card.title = card_title(state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + "the door" + std::string(kSeparator) +
                 chassis::chassis_name();
  // The error text is followed by the command line for minting a capability on the chassis.
  card.body = std::string(error) +
              "\nmint one on the chassis: tarnwick-mcp cap mint --line <line> --plan <plan> "
              "--ttl-h <hours> --label <label>";
  card.who = "nobody";
  card.what = "door";
  card.billed = row.has_value();
  card.row = row.value_or(0);
  card.what_changed = "refused, nothing changed";
  return render_card(state.livery, card);
}

}  // namespace tarnwick_mcp
