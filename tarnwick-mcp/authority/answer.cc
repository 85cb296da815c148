// The answering entry: forwarding the authority-served phone tools on a spoke, the offline
// answer when the authority cannot be used, and everything else answered here.
#include "tarnwick-mcp/authority/answer.h"

#include <algorithm>
#include <array>

#include "chassis/environment.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/authority/dial.h"
#include "tarnwick-mcp/authority/http_client.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/session/requests.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "velmara-wire/envelope.h"
#include "velmara-wire/jsonrpc.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {
namespace {

using authority_detail::ViewError;

constexpr std::array<std::string_view, 9> kAuthorityServed = {
    "phone_dir",   "phone_ask",   "phone_text",      "phone_read",       "phone_call",
    "phone_whois", "phone_inbox", "phone_subscribe", "phone_unsubscribe"};

constexpr std::string_view kOfflineTool = "phonebook";
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kAccepted = 202;

// The door lock, when the state has one (a state built for a one-shot command has none).
std::unique_lock<DoorLock> hold_door(const ServerState& state) {
  return state.door_lock ? std::unique_lock(*state.door_lock) : std::unique_lock<DoorLock>();
}

// The name of the phone tool a message calls, when it is a tools/call with params.
std::optional<std::string> called_tool(const wire::JsonValue& message) {
  if (!message.as_object() || text_argument(message, "method") != "tools/call") return std::nullopt;
  const wire::JsonValue* params = wire::json_member(message, "params");
  if (!params) return std::nullopt;
  return text_argument(*params, "name");
}

// The arguments of a tools/call as compact JSON, for the ledger row; "{}" when there are none.
std::string call_arguments(const wire::JsonValue& message) {
  const wire::JsonValue* params = wire::json_member(message, "params");
  const wire::JsonValue* args = params ? wire::json_member(*params, "arguments") : nullptr;
  return args ? wire::json_write(*args) : "{}";
}

// Why the phone tools cannot be forwarded, as the offline card names it: the nearest view, or
// the resolver's failure.
std::string offline_reason(const std::expected<std::vector<dnsx::View>, std::string>& views) {
  if (!views) return "unresolved (" + views.error() + ")";
  if (views->empty()) return "unresolved (no live view to dial)";
  return dnsx::view_display(views->front());
}

// A phonebook refusal: the card "{title} · phonebook · {chassis}" for the caller nobody, its
// ledger row (with the door's peer address), and the JSON-RPC response carrying it. `opening`
// is the first line of the card's body, `error` the refusal text of the verdict and the
// structured content. Takes the door lock around the ledger row.
std::string phonebook_refusal(const ServerState& state, const wire::JsonValue& message,
                              std::string_view opening, const std::string& error,
                              const std::string& reason, const std::optional<std::string>& peer,
                              std::int64_t started_us) {
  PresentedLine nobody;
  nobody.peer = peer;
  const std::string arguments = call_arguments(message);
  BilledCall billed;
  billed.tool = kOfflineTool;
  billed.arguments_json = arguments;
  const std::string verdict = "refused:" + error;
  billed.verdict = verdict;
  billed.started_us = started_us;

  CardParts card;
  card.title = card_title(state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + std::string(kOfflineTool) +
                 std::string(kSeparator) + chassis::chassis_name();
  card.body = std::string(opening) + "\nphonebook: " + reason;
  card.who = "nobody";
  card.what = kOfflineTool;
  card.what_changed = "refused, nothing changed";
  {
    auto door = hold_door(state);
    auto row = bill_call(nobody, billed);
    if (row) {
      card.billed = true;
      card.row = *row;
    } else {
      platform::write_standard_error("tarnwick-mcp: phonebook unbilled: " + row.error() + "\n");
    }
  }

  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("error", error).add("phonebook", reason);
  static const wire::JsonValue kNoId;
  const wire::JsonValue* id = wire::json_member(message, "id");
  return velmara::write_response(velmara::result_response(
      id ? *id : kNoId, velmara::write_envelope(render_card(state.livery, card), true,
                                                wire::json_write(structured))));
}

std::string offline_answer(const ServerState& state, const wire::JsonValue& message,
                           const std::string& reason, const std::optional<std::string>& peer,
                           std::int64_t started_us) {
  return phonebook_refusal(
      state, message, "authority unreachable",
      velmara::refusal_text(velmara::RefusalClass::kAuthorityUnreachable, reason), reason, peer,
      started_us);
}

// The forwarded call's reply as the authority wrote it. A 401 is the authority refusing the
// capability, and a 202 its answer to a notification: either ends the dialling.
std::expected<std::string, ViewError> forward_to(const dnsx::View& view, std::string_view body,
                                                 std::string_view token) {
  auto posted = post_to_authority(view.address, body, token);
  if (posted) return std::move(*posted);
  std::uint16_t status = posted.error().status;
  return std::unexpected(ViewError{std::move(posted.error().text),
                                   status == kUnauthorized || status == kAccepted, status});
}

// A phone tool on a spoke: the authority's reply, or the refusal that stands in for it.
std::optional<std::string> forward_phone_tool(const ServerState& state, const PresentedLine& line,
                                              const wire::JsonValue& message,
                                              std::optional<std::string_view> token) {
  const std::int64_t started_us = platform::monotonic_us();
  auto views = authority_detail::phonebook_views();
  const std::string reason = offline_reason(views);
  const bool notification = wire::json_member(message, "id") == nullptr;
  auto refusal = [&](std::string answer) -> std::optional<std::string> {
    // A message without an id is answered with nothing, as every other method is.
    if (notification) return std::nullopt;
    return answer;
  };
  if (!views || !token) {
    return refusal(offline_answer(state, message, reason, line.peer, started_us));
  }
  const std::string body = wire::json_write(message);
  auto reply = authority_detail::dial_views(
      *views, [&](const dnsx::View& view) { return forward_to(view, body, *token); });
  if (reply) return std::move(*reply);
  if (reply.error().status == kAccepted) return std::nullopt;
  if (reply.error().status == kUnauthorized) {
    const std::string refused = velmara::refusal_text(velmara::RefusalClass::kCapabilityRefused);
    return refusal(
        phonebook_refusal(state, message, refused, refused, reason, line.peer, started_us));
  }
  return refusal(offline_answer(state, message, reason, line.peer, started_us));
}

}  // namespace

bool is_authority_served(std::string_view tool_name) {
  return std::ranges::find(kAuthorityServed, tool_name) != kAuthorityServed.end();
}

std::optional<std::string> answer_message(const ServerState& state, const PresentedLine& line,
                                          const wire::JsonValue& message,
                                          std::optional<std::string_view> token) {
  if (state.role == velmara::Role::kSpoke) {
    // A qualified name (prefix.tool) holds a dot, so it is never one of the nine.
    std::optional<std::string> tool = called_tool(message);
    if (tool && is_authority_served(*tool)) return forward_phone_tool(state, line, message, token);
  }
  DoorTurn turn(state);
  std::optional<velmara::Response> response = handle_request(state, line, message);
  if (!response) return std::nullopt;
  return velmara::write_response(*response);
}

std::string offline_answer_for(const ServerState& state, const wire::JsonValue& message,
                               std::optional<std::string> peer) {
  const std::int64_t started_us = platform::monotonic_us();
  return offline_answer(state, message, offline_reason(authority_detail::phonebook_views()), peer,
                        started_us);
}

}  // namespace tarnwick_mcp
