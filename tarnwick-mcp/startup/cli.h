// The command line: argument grammar, dispatch, usage text and exit codes, and the start-up
// of `serve`.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tarnwick-mcp/tool/server_state.h"
#include "velmara-wire/enums.h"

namespace tarnwick_mcp {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailedTable = 1;
inline constexpr int kExitUsage = 2;  // usage, refusal and start-up failure

// Runs the command named by args (the process arguments after the program name) and returns
// the process's exit code. Diagnostics go to standard error prefixed "tarnwick-mcp: ".
int run_cli(std::span<const std::string> args);

std::string usage_text();

// The server state of a role: the livery on every role, the directory and its companion
// tables on the authority only. Fails with the directory's error text. When tables_done is
// given it receives one line per table for the operator ("created F", "opened F"; F relative
// to the chassis root when inside it).
[[nodiscard]] std::expected<ServerState, std::string> open_server_state(
    velmara::Role role, std::vector<std::string>* tables_done = nullptr);

}  // namespace tarnwick_mcp
