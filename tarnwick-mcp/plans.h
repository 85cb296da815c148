// What a presented line may do: its effective plan and tool list.
#pragma once

#include <string>
#include <vector>

#include "tarnwick-mcp/presented_line.h"

namespace tarnwick_mcp {

struct EffectivePlan {
  std::string name;
  std::vector<std::string> tools;
};

// The plan and the ordered tool list the presented line may use.
EffectivePlan effective_plan(const PresentedLine& line);

}  // namespace tarnwick_mcp
