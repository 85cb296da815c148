/*
 * Gives a presented line's display name: the directory line's name first, then the declared name,
 * else "no line".
 */
#include "tarnwick-mcp/access/presented_line.h"

namespace tarnwick_mcp {

std::string display_form(const PresentedLine& line) {
  if (line.line) return line.line->name;
  if (line.declared) return *line.declared;
  return "no line";
}

}  // namespace tarnwick_mcp
