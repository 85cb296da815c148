/*
 * Reads livery.qrm into a Livery that starts from its built-in defaults, so each row overrides
 * only the fields that its kind and name select. Rows are applied in table order, and a later row
 * replaces an earlier one for the same field or card key.
 */
#include "tarnwick-mcp/cards/livery.h"

#include "chassis/tables.h"
#include "platform/file.h"

namespace tarnwick_mcp {

Livery load_livery(const std::string& chassis_root) {
  Livery livery;
  auto table = chassis::open_for_reading(platform::join_path(chassis_root, "livery.qrm"));
  if (!table) return livery;
  auto kind = qrm::field_position(*table, "kind");
  auto name = qrm::field_position(*table, "name");
  auto fr = qrm::field_position(*table, "fr");
  auto glyph = qrm::field_position(*table, "glyph");
  if (!kind || !name || !fr || !glyph) return livery;

  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    // Missing kind or name cells read as empty text. Such a row then matches no kind, or sets the
    // title for the empty card key.
    const std::string k = r.text(kind).value_or("");
    const std::string n = r.text(name).value_or("");
    const std::optional<std::string> word = r.text(fr);
    const std::optional<std::string> sign = r.text(glyph);
    if (k == "card") {
      if (word) livery.card_titles[n] = *word;
    } else if (k == "brand") {
      // A brand row counts only when its glyph cell is exactly the default card glyph. The loader
      // never assigns livery.glyph itself.
      if (word && sign == "⚜") livery.brand = *word;
    } else if (k == "motto") {
      if (word) livery.motto = *word;
    } else if (k == "glyph" && sign) {
      if (n == "bcid") livery.bcid_glyph = *sign;
      if (n == "text") livery.text_glyph = *sign;
      if (n == "call") livery.call_glyph = *sign;
      if (n == "rule") livery.rule_glyph = *sign;
      // The witness glyph and word change together, and only when the row has both cells.
      if ((n == "witness" || n == "receipt") && word) {
        livery.witness_glyph = *sign;
        livery.witness_word = *word;
      }
    }
  });
  return livery;
}

}  // namespace tarnwick_mcp
