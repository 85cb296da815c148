#include "tarnwick-mcp/plans.h"

namespace tarnwick_mcp {

// This build keeps no plans table yet, which is the case of a chassis whose plans.qrm cannot
// be opened: every caller gets the "public" plan.
EffectivePlan effective_plan(const PresentedLine&) {
  return {"public", {"phone_dir", "phone_whois"}};
}

}  // namespace tarnwick_mcp
