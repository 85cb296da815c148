// Desk jobs and the switchboard: a seat never raises an agent itself. It asks the chassis's
// resident desk, the program orvaned, to run a one-shot job (a henchman) under its own identity,
// or it puts a question to a business's switchboard through the phone program tarnwick.
//
//   desk_job   finds the resident desk (orvaned --resident), pokes it for its banner
//              (--poke-verbs) and, when the desk knows JOB, runs the job with the prompt on
//              standard input and waits for its answer: ceiling + 130 seconds, so the desk's own
//              ceiling always ends the job before the wait gives up (COMMISSION card).
//   phone_ask  runs `tarnwick ask {caller} {business} {question}` with TARNWICK_FROM and
//              ORVANE_PHONE set to the caller (STANDARD card; the witness carries a receipt, the
//              first 12 hex digits of the SHA-256 of what the switchboard printed).
//
// The caller is the name the presented line declares, else its directory line's name; with
// neither, both tools fail with "no presented line capability". Arguments reach the programs as
// an argument vector, never through a shell. Every wait lets the door go (OutsideDoor) and ends
// at its time-out with the program runner's text; a program still running then is left to its
// own ceiling. Nothing here keeps state or writes a table: the desk records its jobs itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

[[nodiscard]] HandlerResult desk_job_tool(const ToolCall& call);
[[nodiscard]] HandlerResult phone_ask_tool(const ToolCall& call);

// What a desk says of itself when poked.
struct DeskBanner {
  std::uint32_t pid = 0;
  std::vector<std::string> verbs;
};

// The banner our desk prints for --poke-verbs: one JSON object such as
// {"desk":"d1","pid":4242,"verbs":["JOB","PING"]}. Surrounding white space is ignored; anything
// else around the object (a second line, text after it), a pid that is not a whole number in
// 0..4294967295, or verbs that are not an array of strings make it no banner (nullopt). Other
// members, "desk" among them, are not read.
[[nodiscard]] std::optional<DeskBanner> parse_desk_banner(std::string_view out);

// A job's ceiling_s when none is given (read with seconds_argument: below 1 counts as 1).
inline constexpr double kDefaultCeilingS = 600;
// How long desk_job waits for its job: the ceiling plus the desk's 130 seconds of grace.
[[nodiscard]] double job_wait_s(double ceiling_s);

}  // namespace tarnwick_mcp
