// Bearer capabilities as caps.qrm stores them (by the SHA-256 of the token, never the token),
// and their validation. The authority alone keeps caps.qrm.
//
// Rows are only appended: a capability is revoked by a later "revoked" row repeating its
// hash, and its state is the kind of the last row carrying that hash. Callable from any
// thread; appends go through the store's single writer and fail when another writer is open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/access/presented_line.h"
#include "wire/json.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kCapsTable = "caps.qrm";

struct CapabilityRow {
  std::uint64_t row = 0;  // the row number in caps.qrm
  std::string kind;       // "cap" or "revoked"
  std::string label;
  std::string line;
  std::string plan;
  std::string token_sha256;     // 64 lowercase hex digits
  std::int64_t expires_at = 0;  // microseconds since 1970; 0 never expires
  std::string by_cell;
  std::int64_t at = 0;
  std::optional<std::string> scope;
  std::optional<std::string> for_bcid;
  std::optional<std::string> minted_by;
  std::optional<std::int64_t> per_minute;
  std::optional<std::int64_t> per_day;
  std::optional<bool> single_use;
};

// The values of a row to append; by_cell and at are filled in by the append.
struct CapabilityValues {
  std::string kind;
  std::string label;
  std::string line;
  std::string plan;
  std::string token_sha256;
  std::int64_t expires_at = 0;
  std::optional<std::string> scope;
  std::optional<std::string> for_bcid;
  std::optional<std::string> minted_by;
  std::optional<std::int64_t> per_minute;  // written only when not negative
  std::optional<std::int64_t> per_day;     // written only when not negative
  std::optional<bool> single_use;
};

// Ensures caps.qrm (creating or migrating it) and appends one row; returns its row number.
// Errors: "create caps.qrm: {code}", "caps.qrm supersede: {error}", or the store's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> append_capability_row(
    const CapabilityValues& values);

// Every row of caps.qrm in table order; a table that cannot be opened reads as no rows.
std::vector<CapabilityRow> read_capabilities();

// The live "cap" row of the token (surrounding whitespace ignored), or "no such capability",
// "capability '{label}' expired", "capability '{label}' is revoked".
[[nodiscard]] std::expected<CapabilityRow, std::string> validate_capability(std::string_view token);

// Validation plus the presented line the capability stands for (via "cap:{label}").
[[nodiscard]] std::expected<PresentedLine, std::string> capability_presented_line(
    std::string_view token);

// The cap_validate result: {"ok":true,"line","plan","chassis","hash","per_minute",
// "per_day","single_use"} in that order.
wire::JsonValue validation_result(const CapabilityRow& row);

}  // namespace tarnwick_mcp
