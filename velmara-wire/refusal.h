// The closed set of refusal classes: typed reasons why a request was not carried out, each
// with a fixed wording. A refusal's display text is its class's prefix followed by the
// detail, or the class's fixed text for the classes that carry no detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmara {

enum class RefusalClass : std::uint8_t {
  kNotOnThisPlan = 0,          // "not on this plan: {detail}"
  kNotThisChassis = 1,         // "not this chassis: {detail}"
  kNoVoiceOnThisPlan = 2,      // "no voice on this plan"
  kAuthorityUnreachable = 3,   // "authority unreachable: {detail}"
  kCapabilityRefused = 4,      // "capability refused by authority"
  kCapSpent = 5,               // "cap-spent"
  kNotThisPlane = 6,           // "not this plane"
  kRateCeilingExceeded = 7,    // "rate ceiling exceeded: {detail}"
  kLobbyClosed = 8,            // "lobby closed"
  kOutsideGuestPool = 9,       // "outside the guest pool"
  kPoolAdmissionRefused = 10,  // "pool-admission-refused: {detail}"
  kCustodyRefused = 11,        // "custody-refused: {detail}"
  kNoSuchLine = 12,            // "no such line: {detail}"
  kGemNotSocketed = 13,        // "gem not socketed: {detail}"
  kLoopDetected = 14,          // "loop detected: {detail}"
  kTooManyHops = 15,           // "too many hops: {detail}"
  kNotThisRole = 16,           // "not this role: {detail}"
  kIdentityUnproven = 17,      // "identity unproven: {detail}"
  kNameRefused = 18,           // "name refused: {detail}"
  kAlreadyEnrolled = 19,       // "already enrolled: {detail}"
  kTableNotPullable = 20,      // "table not pullable: {detail}"
  kLayerRefused = 21,          // "layer refused: {detail}"
};

inline constexpr int kRefusalClassCount = 22;

struct Refusal {
  RefusalClass refusal_class;
  std::string detail;  // ignored by the classes that carry none
};

// Whether the class's text takes a detail.
bool carries_detail(RefusalClass refusal_class);
// The display text. The detail may be empty: "no such line: " keeps its trailing space.
std::string refusal_text(RefusalClass refusal_class, std::string_view detail = {});
std::string refusal_text(const Refusal& refusal);

}  // namespace velmara
