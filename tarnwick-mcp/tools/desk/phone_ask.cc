// phone_ask: a question to a business's switchboard, through the phone program tarnwick.
#include <string>
#include <utility>

#include "chassis/run_program.h"
#include "hashing/sha256.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tool/door_wait.h"
#include "tarnwick-mcp/tools/desk/desk.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The switchboard raises a henchman of its own to answer: as long as a default desk job.
constexpr double kSwitchboardTimeoutS = 600;
constexpr std::size_t kReceiptDigits = 12;

}  // namespace

HandlerResult phone_ask_tool(const ToolCall& call) {
  auto caller = presented_name(call);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string business = text_argument(call.arguments, "business");
  const std::string question = text_argument(call.arguments, "question");
  if (business.empty() || question.empty()) {
    return std::unexpected(failed("business and question required"));
  }

  const std::string args[] = {"ask", *caller, business, question};
  // The phone program acts as the caller, whichever of the two names it reads.
  const std::pair<std::string, std::string> environment[] = {{"TARNWICK_FROM", *caller},
                                                             {"ORVANE_PHONE", *caller}};
  auto run = [&] {
    OutsideDoor wait;
    return chassis::run_program("tarnwick", args, std::nullopt, environment, kSwitchboardTimeoutS);
  }();
  if (!run) return std::unexpected(failed(std::move(run.error())));
  if (run->exit_code != 0) {
    return std::unexpected(failed("REFUSÉ" + std::string(kSeparator) + business + "\n" +
                                  std::string(wire::trim(wire::utf8_with_replacement(run->err)))));
  }

  CardAnswer card;
  card.title = "STANDARD";
  card.heading = card.title + std::string(kSeparator) + business + std::string(kSeparator) +
                 "asked by " + *caller;
  card.body = std::string(wire::trim(wire::utf8_with_replacement(run->out)));
  card.what_changed = "answered through the desk, texted to you";
  // The receipt stands where a card names its reference: after the witness's bcid glyph.
  card.bcid = qrm::sha256_hex(std::string_view(run->out)).substr(0, kReceiptDigits);
  return card;
}

}  // namespace tarnwick_mcp
