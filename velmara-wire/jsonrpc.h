// JSON-RPC 2.0 framing: the response record every answering path (the stdio session, the door,
// the authority client) builds, and its one serialisation. Pure: no I/O, cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/json.h"

namespace velmara {

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kParseError = -32700;

// A JSON-RPC response: the request's id, then either a result (already-serialised JSON) or an
// error with its code and message.
struct Response {
  wire::JsonValue id;
  std::optional<std::string> result_json;
  int error_code = 0;
  std::string error_message;
};

Response result_response(const wire::JsonValue& id, std::string result_json);
Response error_response(const wire::JsonValue& id, int code, std::string message);
// The -32700 response ("parse: {error}", id null) to a message that is not JSON.
Response parse_error_response(std::string_view parse_error);

// {"jsonrpc":"2.0","id":..,"result":..} or
// {"jsonrpc":"2.0","id":..,"error":{"code":..,"message":..}}
std::string write_response(const Response& response);

}  // namespace velmara
