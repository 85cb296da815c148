/*
 * Picks the text that names a presented line: its line name, else its declared name, else "no
 * line".
 */
#include "tarnwick-mcp/presented_line.h"

namespace tarnwick_mcp {

std::string display_form(const PresentedLine& line) {
  if (line.line_name) return *line.line_name;
  if (line.declared) return *line.declared;
  return "no line";
}

}  // namespace tarnwick_mcp
