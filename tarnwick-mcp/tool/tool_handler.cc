/*
 * Builds HandlerError values: refused keeps a refusal class, so text() words the detail through
 * velmara::refusal_text, while failed leaves the class empty and text() returns the text
 * unchanged; no_such_line and not_on_this_plan fix the class.
 */
#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

std::string HandlerError::text() const {
  return refusal_class ? velmara::refusal_text(*refusal_class, detail) : detail;
}

HandlerError refused(velmara::RefusalClass refusal_class, std::string detail,
                     std::optional<std::string> structured) {
  return {refusal_class, std::move(detail), std::move(structured)};
}

HandlerError failed(std::string text, std::optional<std::string> structured) {
  return {std::nullopt, std::move(text), std::move(structured)};
}

HandlerError no_such_line(std::string detail) {
  return refused(velmara::RefusalClass::kNoSuchLine, std::move(detail));
}

HandlerError not_on_this_plan(std::string detail) {
  return refused(velmara::RefusalClass::kNotOnThisPlan, std::move(detail));
}

}  // namespace tarnwick_mcp
