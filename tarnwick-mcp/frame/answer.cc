#include "tarnwick-mcp/frame/answer.h"

#include <optional>

#include "chassis/environment.h"
#include "platform/standard_streams.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/cards/cards.h"
#include "velmara-wire/bodies.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kRefusedNothingChanged = "refused, nothing changed";
constexpr std::string_view kRefused = "refused";

std::string refusal_object(const ServerState& state, std::string_view error,
                           std::string_view tool) {
  return velmara::write_refusal_object(error, tool, chassis::chassis_name(),
                                       velmara::role_name(state.role));
}

// The answer goes out unbilled, as designed; the operator still learns why.
void report_unbilled(const CallContext& call, std::string_view why) {
  platform::write_standard_error("tarnwick-mcp: " + call.tool + " unbilled: " + std::string(why) +
                                 "\n");
}

// Appends the call's ledger row, through the call's hold when it has one. A ledger that cannot
// be written leaves the call unbilled; the answer goes out all the same.
std::optional<std::uint64_t> bill(const CallContext& call, std::string_view verdict, bool ok,
                                  std::string_view result_text) {
  BilledCall billed;
  billed.tool = call.tool;
  billed.arguments_json = call.arguments_json;
  billed.verdict = verdict;
  billed.ok = ok;
  billed.exit_code = ok ? 0 : 1;
  billed.result_text = result_text;
  billed.started_us = call.started_us;
  auto row = call.ledger ? call.ledger->bill(call.line, billed) : bill_call(call.line, billed);
  if (!row) {
    report_unbilled(call, row.error());
    return std::nullopt;
  }
  return *row;
}

CardParts refusal_card(const CallContext& call, std::string_view text, bool unknown_tool,
                       std::optional<std::uint64_t> row) {
  CardParts card;
  card.title = card_title(call.state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + call.tool;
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
  std::optional<std::uint64_t> row = bill(call, "refused:" + text, false, "");
  return {render_card(call.state.livery, refusal_card(call, text, unknown_tool, row)), true,
          refusal_object(call.state, text, call.tool)};
}

velmara::ToolResult answer_unbilled_refusal(const CallContext& call,
                                            const velmara::Refusal& refusal, bool unknown_tool,
                                            std::string_view why) {
  report_unbilled(call, why);
  std::string text = velmara::refusal_text(refusal);
  return {render_card(call.state.livery, refusal_card(call, text, unknown_tool, std::nullopt)),
          true, refusal_object(call.state, text, call.tool)};
}

velmara::ToolResult answer_handled(const CallContext& call, const EffectivePlan& plan,
                                   HandlerResult result) {
  std::string verdict = "plan:" + plan.name;
  if (!result) {
    HandlerError& error = result.error();
    const std::string text = error.text();
    std::optional<std::uint64_t> row = bill(call, verdict, false, text);
    std::string structured = error.structured ? std::move(*error.structured)
                                              : refusal_object(call.state, text, call.tool);
    return {render_card(call.state.livery, refusal_card(call, text, false, row)), true,
            std::move(structured)};
  }
  CardAnswer& answer = *result;
  std::optional<std::uint64_t> row;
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
  std::string structured = answer.structured
                               ? std::move(*answer.structured)
                               : velmara::write_card_object(call.tool, chassis::chassis_name(),
                                                            velmara::role_name(call.state.role),
                                                            answer.body, answer.what_changed);
  return {render_card(call.state.livery, card), answer.is_error, std::move(structured)};
}

}  // namespace tarnwick_mcp
