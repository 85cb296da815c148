// The closing half of the tools/call frame: billing the call, rendering its card and wrapping
// it in the envelope with its structured content. Private to the frame; exposed in a header so
// its tests can hand it any handler result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick-mcp/access/plans.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "tarnwick-mcp/tool/tool_handler.h"
#include "velmara-wire/envelope.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {

// What every answer of one call shares: who asked, for what, with which arguments, when.
struct CallContext {
  const ServerState& state;
  const PresentedLine& line;
  std::string tool;             // the name as called, trimmed
  std::string arguments_json;   // compact JSON of the arguments
  std::int64_t started_us = 0;  // platform::monotonic_us() at the start of the call
  // The hold on the ledger of a call with counted gates, through which its row is billed; null
  // for any other call, whose row is billed by a writer opened for it.
  LedgerHold* ledger = nullptr;
};

// A refusal of the capability gates or the access step, answered without any handler: the
// ledger row "refused:{text}", the refusal card ("{title} · {tool}" for a name outside the
// known tools, else "{title} · {tool} · by {line}") and the refusal object.
velmara::ToolResult answer_refusal(const CallContext& call, const velmara::Refusal& refusal,
                                   bool unknown_tool);

// A refusal that cannot be billed because the ledger could not be held (why: the ledger's
// error text, written to standard error): answered like answer_refusal with the witness
// "unbilled", and no attempt at a row, which would count against the capability.
velmara::ToolResult answer_unbilled_refusal(const CallContext& call,
                                            const velmara::Refusal& refusal, bool unknown_tool,
                                            std::string_view why);

// A handler's answer: billed "plan:{plan}" unless the handler billed it itself, its card (or,
// for an error text, a refusal card) and its structured content, else the frame's own object.
// A card is billed "ok" with exit code 0 even when it reports a failure of the tool (its
// is_error only sets the envelope's isError); an error text is billed "err" with exit code 1.
velmara::ToolResult answer_handled(const CallContext& call, const EffectivePlan& plan,
                                   HandlerResult result);

}  // namespace tarnwick_mcp
