// pool_ask: a question answered only from the admitted rows of guest-pool.qrm.
#include <algorithm>
#include <string>
#include <vector>

#include "chassis/environment.h"
#include "chassis/table_rows.h"
#include "qrm-core/types.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/pool/pool.h"
#include "velmara-wire/body_builder.h"

namespace tarnwick_mcp {
namespace {

// One refusal for every way a question goes unanswered, so a guest cannot tell an empty or
// missing pool from a question it does not cover.
std::unexpected<HandlerError> outside_the_pool() {
  return std::unexpected(refused(velmara::RefusalClass::kOutsideGuestPool));
}

// A cell's text; a FIXED_TEXT cell ends at its first NUL, as the type's law pads it.
std::string cell_text(const chassis::RowReader& row, chassis::RowReader::Position position) {
  std::string text = row.text(position).value_or("");
  if (row.table().fields()[*position].type_tag == qrm::tag::kFixedText) {
    text.resize(std::min(text.size(), text.find('\0')));
  }
  return text;
}

std::string facts_object(const std::vector<PoolFact>& facts) {
  std::vector<std::string> elements;
  elements.reserve(facts.size());
  for (const PoolFact& fact : facts) {
    elements.push_back(velmara::Body()
                           .text("fact_id", fact.fact_id)
                           .text("text", fact.text)
                           .text("topic", fact.topic)
                           .done());
  }
  return velmara::Body().json_array("facts", elements).done();
}

}  // namespace

HandlerResult pool_ask_tool(const ToolCall& call) {
  const PoolWords question = pool_words(text_argument(call.arguments, "question"));
  if (question.empty()) return outside_the_pool();

  auto table = chassis::read_table(chassis::table_path(kGuestPoolTable));
  if (!table) return outside_the_pool();
  const auto fact_id = qrm::field_position(*table, "fact_id");
  const auto text = qrm::field_position(*table, "text");
  const auto topic = qrm::field_position(*table, "topic");
  if (!fact_id || !text || !topic) return outside_the_pool();

  std::vector<ScoredFact> qualifying;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    PoolFact fact{cell_text(row, fact_id), cell_text(row, text), cell_text(row, topic)};
    if (auto scored = score_fact(question, std::move(fact))) {
      qualifying.push_back(std::move(*scored));
    }
  });
  const std::vector<PoolFact> facts = best_facts(std::move(qualifying));
  if (facts.empty()) return outside_the_pool();

  CardAnswer card;
  card.title = card_title(call.state.livery, "jardin", "JARDIN");
  card.heading =
      card.title + std::string(kSeparator) + std::to_string(facts.size()) + " matching fact(s)";
  for (const PoolFact& fact : facts) {
    if (!card.body.empty()) card.body += '\n';
    card.body += fact.fact_id + "\t" + fact.text;
  }
  card.what_changed = "pool rows read; nothing changed";
  card.structured = facts_object(facts);
  return card;
}

}  // namespace tarnwick_mcp
