// The contract between the tools/call frame and a tool's handler. The frame alone bills,
// renders and wraps: a handler reads its arguments, acts as the presented line, and returns its
// card parts or its failure as a value. It writes no ledger row itself, except where it says so
// through `already_billed`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/access/plans.h"
#include "tarnwick-mcp/access/presented_line.h"
#include "tarnwick-mcp/tool/server_state.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"

namespace tarnwick_mcp {

struct CardAnswer {
  std::string title;
  std::string heading;
  std::string body;
  std::string what_changed;
  std::optional<std::string> bcid;        // the witness's bcid reference
  std::optional<std::string> structured;  // serialised JSON; the frame builds one when absent
  bool is_error = false;                  // a card that reports a failure of the tool itself
  bool already_billed = false;            // the handler billed the call; the witness reads unbilled
};

// Why a handler did not answer with a card. A refusal carries its class and detail (the text
// is the class's wording); a failure of the tool itself (a store error, a program that could
// not run) is a plain text. Either becomes a refusal card; structured content may accompany it.
struct HandlerError {
  std::optional<velmara::RefusalClass> refusal_class;
  std::string detail;
  std::optional<std::string> structured;

  // The text the card body, the ledger and the refusal object show.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] HandlerError refused(velmara::RefusalClass refusal_class, std::string detail = {},
                                   std::optional<std::string> structured = std::nullopt);
[[nodiscard]] HandlerError failed(std::string text,
                                  std::optional<std::string> structured = std::nullopt);
// The two refusals most tools raise, each worded in this one place.
[[nodiscard]] HandlerError no_such_line(std::string detail);
[[nodiscard]] HandlerError not_on_this_plan(std::string detail);

using HandlerResult = std::expected<CardAnswer, HandlerError>;

struct ToolCall {
  const ServerState& state;
  const PresentedLine& line;
  const EffectivePlan& plan;
  std::string_view tool;
  const wire::JsonValue& arguments;
};

using ToolHandler = HandlerResult (*)(const ToolCall& call);

}  // namespace tarnwick_mcp
