// What `whoami` and `card TOOL` print: the identity card of the line this process would present,
// and the card a tool would answer, rendered without calling it.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-mcp/access/plans.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/cards/livery.h"

namespace tarnwick_mcp {

// The identity card `whoami` prints: seven labelled lines, each ending with a line feed.
std::string render_whoami(const Livery& livery, const PresentedLine& line,
                          const EffectivePlan& plan);
// The card `card TOOL` prints (without its final line feed); declared_line is the seat's
// declared line, or empty for none.
std::string render_preview(const Livery& livery, std::string_view tool,
                           std::string_view declared_line);

}  // namespace tarnwick_mcp
