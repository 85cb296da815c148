// The writing patterns of the campaign's table writer (campaign_child), shared by the writer
// and the campaign that judges what a killed writer left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace campaign {

enum class WriterMode : std::uint8_t { kAppend, kGrowth, kTombstone };

inline constexpr std::uint64_t kTombstoneEvery = 3;
inline constexpr std::uint64_t kGrowthCeiling = 60000;

inline std::string_view mode_name(WriterMode mode) {
  switch (mode) {
    case WriterMode::kAppend:
      return "append";
    case WriterMode::kGrowth:
      return "growth";
    case WriterMode::kTombstone:
      return "tombstone";
  }
  return "?";
}

inline std::optional<WriterMode> writer_mode(std::string_view name) {
  for (WriterMode mode : {WriterMode::kAppend, WriterMode::kGrowth, WriterMode::kTombstone}) {
    if (mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

// Whether a writer of this mode ever tombstones row n: a dead row anywhere else is a fault.
inline bool may_tombstone(WriterMode mode, std::uint64_t n) {
  return mode == WriterMode::kTombstone && n % kTombstoneEvery == 1;
}

}  // namespace campaign
