// Minting and revoking capabilities: the operator's `cap mint`, `cap list` and `cap revoke`
// commands on the authority, and the gems cap_mint and cap_revoke.
//
// A token is shown exactly once: on the standard output of `cap mint`, or in the
// structuredContent of the one cap_mint answer. It is written to no log, card or table.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick-mcp/access/capabilities.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kTokenPrefix = "vm_";
inline constexpr std::size_t kTokenLength = 67;
inline constexpr std::uint64_t kDefaultTtlHours = 24;

struct MintRequest {
  std::string line;
  std::string plan;
  std::string scope;
  std::uint64_t ttl_h = 24;
  std::string label;
  std::string for_bcid;
  std::string minted_by;
  bool single_use = false;
};

struct MintResult {
  std::string token;
  std::string hash;
  std::uint64_t row = 0;
  std::int64_t expires_at = 0;
};

// now + ttl_h hours in microseconds, saturating at the largest signed 64-bit value.
std::int64_t expiry_after(std::int64_t now_us, std::uint64_t ttl_h);

// The "revoked" row that repeats a capability row, written by minted_by.
CapabilityValues revocation_of(const CapabilityRow& row, std::string minted_by);

// Draws a token, stores its hash with the plan's ceilings, and returns the token once.
[[nodiscard]] std::expected<MintResult, std::string> mint_capability(const MintRequest& request);

// The command-line handlers; the role and the grammar were checked by the caller. args are
// the arguments after "cap mint". Each returns the process exit code.
int cap_mint_command(std::span<const std::string> args);
int cap_list_command();
int cap_revoke_command(std::string_view label);

}  // namespace tarnwick_mcp
