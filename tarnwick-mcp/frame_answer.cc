/*
 * Turns the outcome of a tools/call into the answer sent back: a rendered card, an is-error flag
 * and a structured JSON text, after appending a ledger row for the call. answer_refusal handles
 * calls refused before any handler ran and bills them with the verdict "refused:" plus the refusal
 * text. answer_handled takes a handler's result and bills it with "plan:" plus the plan name,
 * unless the handler already billed. Both read the tool, arguments, line, start time and server
 * state from the CallContext. Structured text supplied by a handler is used in place of the one
 * built here.
 */
#include "tarnwick-mcp/frame_answer.h"

#include <optional>

#include "chassis/environment.h"
#include "tarnwick-mcp/cards.h"
#include "tarnwick-mcp/ledger.h"
#include "wire/json.h"

namespace tarnwick_mcp {
namespace {

// refusal_card picks one of these two for a refusal card's what-changed field; the shorter one is
// used only for an unknown tool.
constexpr std::string_view kRefusedNothingChanged = "refused, nothing changed";
constexpr std::string_view kRefused = "refused";

// Builds the JSON by concatenation, passing each value through quote_json_text, with the same four
// keys that refuse in minting.cc builds with JsonValue.
std::string refusal_object(const ServerState& state, std::string_view error,
                           std::string_view tool) {
  return "{\"error\":" + wire::quote_json_text(error) + ",\"tool\":" + wire::quote_json_text(tool) +
         ",\"chassis\":" + wire::quote_json_text(chassis::chassis_name()) +
         ",\"role\":" + wire::quote_json_text(velmara::role_name(state.role)) + "}";
}

std::string card_object(const ServerState& state, std::string_view tool, std::string_view body,
                        std::string_view change) {
  return "{\"tool\":" + wire::quote_json_text(tool) +
         ",\"chassis\":" + wire::quote_json_text(chassis::chassis_name()) +
         ",\"role\":" + wire::quote_json_text(velmara::role_name(state.role)) +
         ",\"body\":" + wire::quote_json_text(body) +
         ",\"change\":" + wire::quote_json_text(change) + "}";
}

// Appends the call's ledger row. A ledger that cannot be written leaves the call unbilled;
// the answer goes out all the same.
std::optional<std::uint64_t> bill(const CallContext& call, std::string_view verdict, bool ok,
                                  std::string_view result_text) {
  BilledCall billed;
  billed.tool = call.tool;
  billed.arguments_json = call.arguments_json;
  billed.verdict = verdict;
  billed.ok = ok;
  // The exit code follows ok: 0 on success, 1 for both refusals and handler errors.
  billed.exit_code = ok ? 0 : 1;
  billed.result_text = result_text;
  billed.started_us = call.started_us;
  auto row = bill_call(call.line, billed);
  // A row that could not be written gives nullopt, and the card then shows the call as unbilled
  // with row 0.
  if (!row) return std::nullopt;
  return *row;
}

CardParts refusal_card(const CallContext& call, std::string_view text, bool unknown_tool,
                       std::optional<std::uint64_t> row) {
  CardParts card;
  card.title = card_title(call.state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + call.tool;
  // An unknown tool gets no "by <who>" suffix, so the heading is "<title><sep><tool>" rather than
  // "<title><sep><tool><sep>by <who>".
  if (!unknown_tool) card.heading += std::string(kSeparator) + "by " + display_form(call.line);
  card.body = std::string(text);
  card.who = display_form(call.line);
  card.what = call.tool;
  card.billed = row.has_value();
  card.row = row.value_or(0);
  card.what_changed = std::string(unknown_tool ? kRefused : kRefusedNothingChanged);
  return card;
}

}  // namespace

velmara::ToolResult answer_refusal(const CallContext& call, const velmara::Refusal& refusal,
                                   bool unknown_tool) {
  std::string text = velmara::refusal_text(refusal);
  // A refusal is billed with empty result text, and the second member, true, marks the answer as
  // an error.
  std::optional<std::uint64_t> row = bill(call, "refused:" + text, false, "");
  return {render_card(call.state.livery, refusal_card(call, text, unknown_tool, row)), true,
          refusal_object(call.state, text, call.tool)};
}

velmara::ToolResult answer_handled(const CallContext& call, const EffectivePlan& plan,
                                   HandlerResult result) {
  std::string verdict = "plan:" + plan.name;
  if (!result) {
    HandlerError& error = result.error();
    std::optional<std::uint64_t> row = bill(call, verdict, false, error.text);
    // The handler's own structured text wins over the frame's refusal object, and it is moved out
    // of the result.
    std::string structured = error.structured ? std::move(*error.structured)
                                              : refusal_object(call.state, error.text, call.tool);
    return {render_card(call.state.livery, refusal_card(call, error.text, false, row)), true,
            std::move(structured)};
  }
  CardAnswer& answer = *result;
  std::optional<std::uint64_t> row;
  // A handler that wrote its own row sets already_billed. No row number comes back to this code,
  // so that card shows unbilled with row 0.
  if (!answer.already_billed) row = bill(call, verdict, true, answer.body);
  CardParts card;
  card.title = answer.title;
  card.heading = answer.heading;
  card.body = answer.body;
  card.who = display_form(call.line);
  card.what = call.tool;
  card.billed = row.has_value();
  card.row = row.value_or(0);
  card.what_changed = answer.what_changed;
  card.bcid = answer.bcid;
  std::string structured =
      answer.structured ? std::move(*answer.structured)
                        : card_object(call.state, call.tool, answer.body, answer.what_changed);
  // On success the is-error flag is whatever the handler set; it is not forced to false.
  return {render_card(call.state.livery, card), answer.is_error, std::move(structured)};
}

}  // namespace tarnwick_mcp
