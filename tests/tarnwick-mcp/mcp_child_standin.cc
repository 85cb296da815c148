// A small MCP server over standard streams, for the mount tests: `mcp_child_standin MODE [TAG]`
// (its call answers name the TAG, so a test sees which child answered).
//
//   serve       answers initialize, tools/list (search-all, x.y, fail, structured,
//               error, text) and tools/call
//   noisy       as serve, but writes a log line, a notification and an answer to another id
//               before every answer
//   exit-after-handshake  ends once it has answered tools/list
//   silent-call answers the handshake, never a tools/call
//
// It appends its process id to the file named by MCP_STANDIN_PID_FILE, so a test can check
// that no child is left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "wire/json.h"

namespace {

void send(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string result_line(const wire::JsonValue& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + wire::json_write(id) + R"(,"result":)" + result + "}";
}

constexpr const char* kTools =
    R"({"tools":[)"
    R"({"name":"search-all","description":"Search.","inputSchema":{"type":"object"}},)"
    R"({"name":"x.y","inputSchema":{"type":"object"}},)"
    R"({"name":"fail","inputSchema":{"type":"object"}},)"
    R"({"name":"structured","inputSchema":{"type":"object"},)"
    R"("outputSchema":{"type":"object","properties":{"n":{"type":"number"}},"required":["n"]}},)"
    R"({"name":"error","inputSchema":{"type":"object"}},)"
    R"({"name":"text","inputSchema":{"type":"object"}}]})";

std::string call_result(const wire::JsonValue& params, const std::string& tag) {
  const wire::JsonValue* name = wire::json_member(params, "name");
  const std::string tool = name && name->as_string() ? *name->as_string() : "";
  const wire::JsonValue* arguments = wire::json_member(params, "arguments");
  const std::string args = arguments ? wire::json_write(*arguments) : "absent";
  if (tool == "fail") {
    return R"({"content":[{"type":"text","text":"it broke"},{"type":"text","text":"badly"}],)"
           R"("isError":true})";
  }
  if (tool == "structured") {
    return R"({"content":[{"type":"text","text":"{\"n\":7}"}],"structuredContent":{"n":7}})";
  }
  return R"({"content":[{"type":"text","text":"called )" + tool + " at " + tag +
         R"("},{"type":"image","data":"AA=="},{"type":"text","text":)" +
         wire::quote_json_text(args) + "}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "serve";
  const std::string tag = argc > 2 ? argv[2] : "-";
  if (const char* pid_file = std::getenv("MCP_STANDIN_PID_FILE")) {
    std::ofstream(pid_file, std::ios::app) << ::getpid() << '\n';
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = wire::json_parse(line);
    if (!message) continue;
    const wire::JsonValue* id = wire::json_member(*message, "id");
    const wire::JsonValue* method = wire::json_member(*message, "method");
    if (!id || !method || !method->as_string()) continue;  // notifications
    const std::string& called = *method->as_string();
    if (mode == "noisy") {
      send("log: working on " + called);
      send(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
      send(R"({"jsonrpc":"2.0","id":999,"result":{}})");
    }
    if (called == "initialize") {
      send(result_line(*id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                            R"("serverInfo":{"name":"standin","version":"1"}})"));
    } else if (called == "tools/list") {
      send(result_line(*id, kTools));
      if (mode == "exit-after-handshake") return 0;
    } else if (called == "tools/call") {
      if (mode == "silent-call") continue;
      const wire::JsonValue* params = wire::json_member(*message, "params");
      const wire::JsonValue* name = params ? wire::json_member(*params, "name") : nullptr;
      if (name && name->as_string() && *name->as_string() == "error") {
        send(R"({"jsonrpc":"2.0","id":)" + wire::json_write(*id) +
             R"(,"error":{"code":-32000,"message":"nope"}})");
        continue;
      }
      send(result_line(*id, call_result(params ? *params : wire::JsonValue(), tag)));
    } else {
      send(R"({"jsonrpc":"2.0","id":)" + wire::json_write(*id) +
           R"(,"error":{"code":-32601,"message":"method not found"}})");
    }
  }
  return 0;
}
