/*
 * Renders the text of two cards without running any tool. render_whoami gathers the plan's tool
 * names into one space-separated value and stacks the identity lines through labelled, while
 * render_preview fills a CardParts with fixed example values and the caller's declared line, then
 * hands it to render_card.
 */
#include "tarnwick-mcp/startup/whoami.h"

#include <string>

#include "tarnwick-mcp/cards/cards.h"

namespace tarnwick_mcp {
namespace {

// A labelled line of the identity card: the label in a ten-character column.
std::string labelled(std::string_view label, std::string_view value) {
  // resize pads short labels with spaces and cuts longer ones at ten characters: "via" becomes
  // "via" plus seven spaces, so every value starts in the eleventh column.
  std::string out(label);
  out.resize(10, ' ');
  out += value;
  out += '\n';
  return out;
}

}  // namespace

std::string render_whoami(const Livery& livery, const PresentedLine& line,
                          const EffectivePlan& plan) {
  std::string tools;
  for (const std::string& tool : plan.tools) {
    // The space goes only between names, so a plan with no tools gives an empty tools value.
    if (!tools.empty()) tools += ' ';
    tools += tool;
  }
  return labelled("line", display_form(line)) +
         labelled("declared", line.declared ? *line.declared : "(none)") +
         labelled("number", line.line ? line.line->number : "(unenrolled)") +
         labelled("via", line.via) + labelled("plan", plan.name) + labelled("tools", tools) +
         labelled("brand", livery.glyph + " " + livery.brand + " — " + livery.motto);
}

std::string render_preview(const Livery& livery, std::string_view tool,
                           std::string_view declared_line) {
  // An empty declared line shows as "no line" in both the heading and the who field.
  const std::string who = declared_line.empty() ? "no line" : std::string(declared_line);
  CardParts parts;
  parts.title = card_title(livery, "texto", "TEXTO");
  parts.heading = parts.title + std::string(kSeparator) + std::string(tool) + " · by " + who;
  parts.body = "(the vocalist's line goes here)";
  parts.who = who;
  parts.what = std::string(tool);
  parts.billed = true;
  parts.row = 0;
  parts.what_changed = "example";
  parts.bcid = "000000000000";
  return render_card(livery, parts);
}

}  // namespace tarnwick_mcp
