// sockets.qrm, the per-line grants and denials of single tools ("spells") that widen or narrow
// a line's plan. Read here, never written: the chassis's operator tools write it. Nothing is
// cached, so a new row takes effect on the next request. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_mcp {

struct Spells {
  std::vector<std::string> grants;
  std::vector<std::string> denials;
};

// The socket spells of sockets.qrm rows whose agent equals display_form (ASCII
// case-insensitive), the last row per spell deciding. Missing or unreadable: none.
Spells socketed_spells(std::string_view display_form);

}  // namespace tarnwick_mcp
