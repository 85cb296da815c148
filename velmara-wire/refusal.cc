/*
 * Keeps one wording entry per refusal class, indexed by the class's underlying integer. Each entry
 * holds the text and a flag saying whether a detail follows it. refusal_text copies the text and
 * appends the detail only when that flag is set.
 */
#include "velmara-wire/refusal.h"

#include <array>

namespace velmara {
namespace {

struct ClassText {
  std::string_view text;  // the prefix (ending ": ") or the whole fixed text
  bool detail;
};

// The entries must follow the enumerator numbers 0 through 21, since every lookup indexes this
// array by the class value.
constexpr std::array<ClassText, kRefusalClassCount> kClassTexts = {{
    {"not on this plan: ", true},
    {"not this chassis: ", true},
    {"no voice on this plan", false},
    {"authority unreachable: ", true},
    {"capability refused by authority", false},
    {"cap-spent", false},
    {"not this plane", false},
    {"rate ceiling exceeded: ", true},
    {"lobby closed", false},
    {"outside the guest pool", false},
    {"pool-admission-refused: ", true},
    {"custody-refused: ", true},
    {"no such line: ", true},
    {"gem not socketed: ", true},
    {"loop detected: ", true},
    {"too many hops: ", true},
    {"not this role: ", true},
    {"identity unproven: ", true},
    {"name refused: ", true},
    {"already enrolled: ", true},
    {"table not pullable: ", true},
    {"layer refused: ", true},
}};

}  // namespace

// The class must be a declared enumerator; its integer indexes kClassTexts directly.
bool carries_detail(RefusalClass refusal_class) {
  return kClassTexts[static_cast<std::size_t>(refusal_class)].detail;
}

// For example, kNoSuchLine with "42" gives "no such line: 42", while kCapSpent with "42" gives
// "cap-spent" and the detail is dropped.
std::string refusal_text(RefusalClass refusal_class, std::string_view detail) {
  const ClassText& c = kClassTexts[static_cast<std::size_t>(refusal_class)];
  std::string out(c.text);
  if (c.detail) out += detail;
  return out;
}

std::string refusal_text(const Refusal& refusal) {
  return refusal_text(refusal.refusal_class, refusal.detail);
}

}  // namespace velmara
