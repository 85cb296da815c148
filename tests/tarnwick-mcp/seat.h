// A seat for the black-box tests: the built server over stdio, acting as one line under a plan,
// answering tools/call and tools/list messages one at a time. The tools/list_changed
// notifications the server sends between answers are counted, not taken for answers.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "chassis_fixture.h"
#include "server_process.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {

// What one tools/call answered.
struct Answer {
  std::string text;  // the card
  bool is_error = false;
  wire::JsonValue structured;
};

// One seat: a server process of the role acting as the named line, with `extra` added to its
// environment.
class Seat {
 public:
  Seat(const std::string& root, const std::string& phone, const std::string& plan = "fleet",
       const Env& extra = {}, const std::string& role = "authority")
      : session_({"serve", "--stdio", "--role", role}, seat_environment(root, phone, plan, extra)) {
    session_.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    EXPECT_NE(next_response(), "");
  }
  ~Seat() { session_.finish(); }

  // The server's process id.
  int pid() const { return session_.pid(); }

  Answer call(const std::string& tool, const std::string& arguments = "{}") {
    session_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                  R"(,"method":"tools/call","params":{"name":)" + wire::quote_json_text(tool) +
                  R"(,"arguments":)" + arguments + "}}");
    auto reply = wire::json_parse(next_response());
    Answer answer;
    if (!reply) {
      ADD_FAILURE() << tool << ": no reply";
      return answer;
    }
    const wire::JsonValue* result = wire::json_member(*reply, "result");
    if (result == nullptr) {
      ADD_FAILURE() << tool << ": " << wire::json_write(*reply);
      return answer;
    }
    const wire::JsonValue* content = wire::json_member(*result, "content");
    if (content && content->as_array() && !content->as_array()->empty()) {
      answer.text = text(cell(content->as_array()->front(), "text"));
    }
    if (const wire::JsonValue* e = wire::json_member(*result, "isError")) {
      answer.is_error = e->as_bool().value_or(false);
    }
    if (const wire::JsonValue* s = wire::json_member(*result, "structuredContent")) {
      answer.structured = *s;
    }
    return answer;
  }

  // The names tools/list answers.
  std::set<std::string> tool_names() {
    session_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                  R"(,"method":"tools/list","params":{}})");
    std::set<std::string> names;
    auto reply = wire::json_parse(next_response());
    const wire::JsonValue* result = reply ? wire::json_member(*reply, "result") : nullptr;
    const wire::JsonValue* tools = result ? wire::json_member(*result, "tools") : nullptr;
    if (!tools || !tools->as_array()) {
      ADD_FAILURE() << "tools/list: no tools";
      return names;
    }
    for (const wire::JsonValue& tool : *tools->as_array()) names.insert(text(cell(tool, "name")));
    return names;
  }

  // How many tools/list_changed notifications arrived since the last look.
  int take_list_changes() { return std::exchange(list_changes_, 0); }
  // Closes the server's input: its exit code.
  int finish() { return session_.finish(); }

 private:
  // The next answer. A notification that follows an answer is read with the next one.
  std::string next_response() {
    while (true) {
      std::string line = session_.receive();
      if (line.find(R"("method":"notifications/tools/list_changed")") == std::string::npos) {
        return line;
      }
      ++list_changes_;
    }
  }

  static Env seat_environment(const std::string& root, const std::string& phone,
                              const std::string& plan, const Env& extra) {
    Env env = {{"DORSK_ROOT", root}, {"ORVANE_PHONE", phone}, {"ORVANE_PLAN", plan}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Session session_;
  int id_ = 0;
  int list_changes_ = 0;
};

// The card's nth line (0: the header, 1: the heading); "" past its end.
inline std::string card_line(const Answer& a, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at != std::string::npos; ++i) {
    at = a.text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return a.text.substr(at, a.text.find('\n', at) - at);
}

// The line of a card that starts with prefix ("" when none does).
inline std::string line_starting(const std::string& card, std::string_view prefix) {
  std::size_t at = 0;
  while (at < card.size()) {
    std::size_t end = card.find('\n', at);
    if (end == std::string::npos) end = card.size();
    std::string_view line(card.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line);
    at = end + 1;
  }
  return {};
}

}  // namespace tarnwick_mcp::testing
