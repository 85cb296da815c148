// Private to the cash module: the routes of a "{domain}.{verb}" line that reach outside it.
// Each acts for the caller of the cash tool on the request's thread; every wait on a program or
// a mounted server lets the door lock go for exactly its length.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick-mcp/tools/cash/cash.h"

namespace tarnwick_mcp {

// The server's tool `tool` with the arguments built from words (the words after the first):
// a gem passes the socket check first (its refusal names the gem in its structured content);
// chassis_run starts its program here, up to kProgramTimeoutS; every other tool is its handler's
// answer, whose body is the answer text, or its handler's error unchanged.
[[nodiscard]] std::expected<CashAnswer, HandlerError> tool_route(
    const ToolCall& call, const CashRoutes& routes, std::string_view tool,
    std::span<const std::string> words);

// The mount named exactly `domain`: its first tool whose sanitised name is `verb`, called with
// the arguments built from words; nullopt when no mount has that name.
[[nodiscard]] std::optional<std::expected<CashAnswer, HandlerError>> mounted_route(
    const ToolCall& call, std::string_view domain, std::string_view verb,
    std::span<const std::string> words);

// waymark with "call" and every word of the line (the first included), in the chassis root,
// WAYMARK_PRINCIPAL the caller's display form, up to kProgramTimeoutS. The answer is marked
// billed already.
[[nodiscard]] std::expected<CashAnswer, HandlerError> waymark_route(
    const ToolCall& call, std::span<const std::string> words);

}  // namespace tarnwick_mcp
