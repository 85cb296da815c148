// The presented line: the caller identity every request acts for.
//
// Built once per stdio session at start-up, and per request by the door.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/line.h"

namespace tarnwick_mcp {

struct PresentedLine {
  // The directory line the caller resolved to (only where the directory is open, i.e. on
  // the authority).
  std::optional<tarnwick::Line> line;
  std::optional<std::string> declared;  // the line name the caller declared
  std::string via;                      // provenance: "desk", "cap:{label}", ...
  std::optional<std::string> plan;      // a capability's plan name
  std::optional<std::string> hash;      // a capability's token_sha256
  std::optional<std::int64_t> per_minute;
  std::optional<std::int64_t> per_day;
  bool single_use = false;
  std::optional<std::string> peer;  // the caller's network address (door only)
};

// The line's name, else the declared name, else "no line".
std::string display_form(const PresentedLine& line);

}  // namespace tarnwick_mcp
