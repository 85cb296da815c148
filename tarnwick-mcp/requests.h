// Answering one JSON-RPC message: initialize, ping, the notifications, tools/list,
// tools/call, the empty resources/list and prompts/list, and unknown methods.
//
// Used by the stdio session for every line it reads. Not thread-safe on one ServerState:
// callers answer one message at a time.
#pragma once

#include <optional>
#include <string>

#include "tarnwick-mcp/presented_line.h"
#include "tarnwick-mcp/server_state.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// A JSON-RPC response: the request's id, then either a result (already-serialised JSON) or an
// error with its code and message.
struct Response {
  wire::JsonValue id;
  std::optional<std::string> result_json;
  int error_code = 0;
  std::string error_message;
};

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kParseError = -32700;

// The response to one parsed message, or nothing for notifications, for messages without an
// id, and for anything that is not an object.
std::optional<Response> handle_request(ServerState& state, const PresentedLine& line,
                                       const wire::JsonValue& message);

// {"jsonrpc":"2.0","id":..,"result":..} or {"jsonrpc":"2.0","id":..,"error":{"code":..,"message":..}}
std::string write_response(const Response& response);
// The -32700 response to a line that is not JSON.
Response parse_error_response(std::string_view parse_error);

// The first 8 hex digits of the SHA-256 of the running executable; "unknown" when it cannot
// be read.
std::string edition();

}  // namespace tarnwick_mcp
