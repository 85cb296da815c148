/*
 * Builds Response records and writes them out. A Response counts as a result when result_json
 * holds a value and as an error otherwise.
 */
#include "velmara-wire/jsonrpc.h"

namespace velmara {

Response result_response(const wire::JsonValue& id, std::string result_json) {
  Response r;
  r.id = id;
  r.result_json = std::move(result_json);
  return r;
}

// Leaves result_json empty, which is what sends write_response down its error branch.
Response error_response(const wire::JsonValue& id, int code, std::string message) {
  Response r;
  r.id = id;
  r.error_code = code;
  r.error_message = std::move(message);
  return r;
}

Response parse_error_response(std::string_view parse_error) {
  // A default JsonValue is null, so the reply carries "id":null.
  return error_response(wire::JsonValue(), kParseError, "parse: " + std::string(parse_error));
}

// For example, error_response(3, -32601, "x") writes
// {"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"x"}}. The message is escaped through
// the JSON writer, while result_json is spliced in unchanged.
std::string write_response(const Response& response) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  wire::json_write_to(out, response.id);
  if (response.result_json) {
    out += R"(,"result":)";
    out += *response.result_json;
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error_code);
    out += R"(,"message":)";
    wire::json_write_to(out, wire::JsonValue(response.error_message));
    out += "}";
  }
  out += '}';
  return out;
}

}  // namespace velmara
