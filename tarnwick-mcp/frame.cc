#include "tarnwick-mcp/frame.h"

#include "chassis/environment.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {
namespace {

// The refusal for a name outside the known tools: answered without any handler.
velmara::ToolResult unknown_tool(const ServerState& state, const PresentedLine& line,
                                 std::string_view name) {
  std::string refusal =
      velmara::refusal_text(velmara::RefusalClass::kNotOnThisPlan, "unknown tool");
  CardParts card;
  card.title = card_title(state.livery, "refuse", "REFUSÉ");
  card.heading = card.title + std::string(kSeparator) + std::string(name);
  card.body = refusal;
  card.who = display_form(line);
  card.what = std::string(name);
  card.billed = false;  // no calls ledger is kept by this build yet
  card.what_changed = "refused";

  std::string structured = "{\"error\":" + wire::quote_json_text(refusal) +
                           ",\"tool\":" + wire::quote_json_text(name) +
                           ",\"chassis\":" + wire::quote_json_text(chassis::chassis_name()) +
                           ",\"role\":" + wire::quote_json_text(velmara::role_name(state.role)) +
                           "}";
  return {render_card(state.livery, card), true, std::move(structured)};
}

}  // namespace

// The catalogue of this build serves no tool yet.
wire::JsonValue list_tools(const ServerState&, const PresentedLine&) {
  return wire::JsonValue::array();
}

velmara::ToolResult call_tool(ServerState& state, const PresentedLine& line, std::string_view name,
                              const wire::JsonValue&) {
  return unknown_tool(state, line, name);
}

}  // namespace tarnwick_mcp
