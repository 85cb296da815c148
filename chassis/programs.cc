#include "chassis/programs.h"

#include <algorithm>
#include <optional>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "platform/file.h"

namespace chassis {
namespace {

// The bin value of the first live row for the crate; nullopt when the table cannot be read,
// lacks a column or has no such row (errors of the table are the caller's fallback, not news).
std::optional<std::string> crate_bin(const std::string& crates_path, std::string_view name) {
  auto table = open_for_reading(crates_path);
  if (!table) return std::nullopt;
  const auto crate_at = qrm::field_position(*table, "crate");
  const auto bin_at = qrm::field_position(*table, "bin");
  if (!crate_at || !bin_at) return std::nullopt;
  std::optional<std::string> bin;
  for_each_live_row(*table, [&](const RowReader& row) {
    if (bin) return;
    if (row.text(crate_at) == name) bin = row.text(bin_at).value_or("");
  });
  return bin;
}

}  // namespace

std::string program_path(std::string_view name) {
  const std::string root = chassis_root();
  auto bin = crate_bin(platform::join_path(root, "crates.qrm"), name);
  if (!bin) return platform::join_path(platform::join_path(root, "bin"), std::string(name));
  std::replace(bin->begin(), bin->end(), '\\', '/');
  if (platform::is_absolute_path(*bin)) return *bin;
  return platform::join_path(root, *bin);
}

}  // namespace chassis
