// The tools/list answer and the tools/call frame.
//
// Every call passes the capability gates (lobby, single use, rate ceilings counted in the calls
// ledger), the plan and socket checks, its handler, and ends with exactly one calls-ledger row
// (unless the handler billed it itself), one card and one envelope. A refusal is an ordinary
// tool result with isError true and a refusal card; tools/call never fails at the JSON-RPC
// level. Plans, sockets and the ledger are read afresh on every call. The server state is only
// read; calls on one chassis are serialised by the caller's thread model, except that a call of
// a capability with counted gates (single use, ceilings) holds the ledger's writer from its
// count to its row, so such calls are serialised across processes too. It waits up to
// kGatedLedgerWait for the writer and is refused, not run, when it cannot have it.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "velmara-wire/envelope.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// The catalogue entries the presented line may see, in catalogue order, as the text of a JSON
// array: those its effective tool list names, and the gems socketed for it; then, when that list
// holds mcp_mount, every mounted server's tools as "{mount}_{tool}" (but for one named like a
// built-in tool, which the built-in would answer). Written as text because the built-in entries'
// texts are written once for the process (catalogue_entry_text).
std::string list_tools(const ServerState& state, const PresentedLine& line);
// The result of calling the tool `name` (surrounding white space ignored) with `arguments`.
velmara::ToolResult call_tool(const ServerState& state, const PresentedLine& line,
                              std::string_view name, const wire::JsonValue& arguments);

}  // namespace tarnwick_mcp
