// What a tool handler gives back to the frame. The frame alone bills, renders and wraps: a
// handler returns its card parts (or an error text) as a value and never writes a ledger row
// itself, except through `already_billed`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-mcp/plans.h"
#include "tarnwick-mcp/presented_line.h"
#include "tarnwick-mcp/server_state.h"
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

// A handler's error text becomes a refusal card. Structured content may accompany it.
struct HandlerError {
  std::string text;
  std::optional<std::string> structured;
};

using HandlerResult = std::expected<CardAnswer, HandlerError>;

struct ToolCall {
  ServerState& state;
  const PresentedLine& line;
  const EffectivePlan& plan;
  std::string_view tool;
  const wire::JsonValue& arguments;
};

using ToolHandler = HandlerResult (*)(const ToolCall& call);

}  // namespace tarnwick_mcp
