// dnx.{verb}: quick lookups in the chassis tables, answered with the matching rows as a pull
// answer would carry them.
#include <algorithm>

#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/tools/cash/cash.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

struct Lookup {
  std::string_view verb;
  std::string_view table;  // the file's name without ".qrm"
};
constexpr Lookup kLookups[] = {
    {"resolve", "dns"},
    {"whois", "tarnwick"},
    {"api", "waymark"},
    {"crate", "crates"},
};

// A member's text as the lookups compare it: trimmed; a member that is missing or not a string
// reads as empty.
std::string member_text(const wire::JsonValue& row, std::string_view member) {
  const wire::JsonValue* value = wire::json_member(row, member);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? std::string(wire::trim(*text)) : std::string();
}

std::string_view without_hex_prefix(std::string_view text) {
  return text.starts_with("0x") ? text.substr(2) : text;
}

std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// A directory row matches a key equal to its number, name or identity (each without a leading
// "0x"), or, for a key that holds digits, one whose digits are those of one of these.
bool whois_matches(const wire::JsonValue& row, std::string_view key) {
  const std::string_view bare_key = without_hex_prefix(key);
  const std::string key_digits = digits_of(bare_key);
  for (std::string_view member : {"cell_number", "name", "bcid"}) {
    const std::string text = member_text(row, member);
    const std::string_view value = without_hex_prefix(text);
    if (wire::ascii_iequals(value, bare_key)) return true;
    if (!key_digits.empty() && digits_of(value) == key_digits) return true;
  }
  return false;
}

bool row_matches(std::string_view verb, const wire::JsonValue& row, std::string_view key) {
  if (verb == "resolve") return wire::ascii_iequals(member_text(row, "name"), key);
  if (verb == "whois") return whois_matches(row, key);
  if (verb == "api") return wire::ascii_iequals(member_text(row, "domain"), key);
  return wire::ascii_iequals(member_text(row, "crate"), key);
}

}  // namespace

std::span<const std::string_view> dnx_verbs() {
  static constexpr std::string_view kVerbs[] = {kLookups[0].verb, kLookups[1].verb,
                                                kLookups[2].verb, kLookups[3].verb};
  static_assert(std::size(kVerbs) == std::size(kLookups));
  return kVerbs;
}

std::expected<CashAnswer, std::string> dnx_lookup(std::string_view verb, std::string_view key) {
  const auto lookup = std::ranges::find(kLookups, verb, &Lookup::verb);
  if (lookup == std::end(kLookups)) {
    return std::unexpected("unknown dnx lookup: " + std::string(verb));
  }
  auto held = read_held_table(lookup->table);
  if (!held) return std::unexpected(std::move(held.error()));

  PullAnswer answer;
  answer.table = std::string(lookup->table);
  answer.root = held->root;
  answer.live = held->rows.size();
  for (std::string& text : held->rows) {
    // Row texts are the store's own compact JSON; one that would not parse matches nothing.
    auto row = wire::json_parse(text);
    if (row && row_matches(verb, *row, key)) answer.rows.push_back(std::move(text));
  }
  // Of several rows naming one crate only the last counts.
  if (verb == "crate" && answer.rows.size() > 1) {
    answer.rows.erase(answer.rows.begin(), answer.rows.end() - 1);
  }
  CashAnswer out;
  out.text = "dnx." + std::string(verb) + std::string(kSeparator) +
             std::to_string(answer.rows.size()) + " row(s)" + std::string(kSeparator) + "root " +
             answer.root.substr(0, 16);
  out.structured = write_pull_answer(answer);
  return out;
}

}  // namespace tarnwick_mcp
