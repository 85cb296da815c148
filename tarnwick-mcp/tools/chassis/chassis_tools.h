// The chassis verbs: a seat looks at and acts on the machine it sits on, never on another.
//
//   chassis_run    runs a program (any program; not looked up in crates.qrm) with arguments as
//                  an argument vector, never through a shell, and answers its exit code and
//                  outputs (EXÉCUTION card). A cmd without '/' is found on the server's PATH.
//   chassis_seats  the census: runs the chassis program harrow with "seats" and lists the
//                  seats and findings it reports (RECENSEMENT card).
//   fleet_show     the newest reachability.qrm row per surface for this chassis (LA FLOTTE).
//   rmm_read       the latest rmm.qrm row per subject (RÉGLAGE card, rows as structured
//   rmm_history    content); rmm_history the rows after the mero root the caller holds.
//
// Only chassis_run changes anything, and only through the program it runs. A program still
// running at its time-out is left running (chassis/run_program.h), and the call answers the
// time-out text. The handlers wait for their programs on the calling thread and keep no state
// between calls; they read their tables afresh each time and never write them.
#pragma once

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult chassis_run_tool(const ToolCall& call);
[[nodiscard]] HandlerResult chassis_seats_tool(const ToolCall& call);
[[nodiscard]] HandlerResult fleet_show_tool(const ToolCall& call);
[[nodiscard]] HandlerResult rmm_read_tool(const ToolCall& call);
[[nodiscard]] HandlerResult rmm_history_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
