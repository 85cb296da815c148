/*
 * Answers where the chassis root is and what this machine is called, reading the environment
 * variable, the file system and the host name at the moment of each call.
 */
#include "chassis/environment.h"

#include "platform/file.h"
#include "platform/system.h"
#include "wire/text.h"

namespace chassis {

std::string chassis_root() {
  if (auto root = platform::get_env("DORSK_ROOT")) {
    std::string_view trimmed = wire::trim(*root);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto exe = platform::executable_path()) {
    std::string dir = platform::parent_directory(*exe);
    while (true) {
      // Climbs from the executable's directory one parent at a time; the loop stops once
      // parent_directory returns its own input, which happens at the file system root.
      if (platform::is_regular_file(platform::join_path(dir, "crates.qrm"))) return dir;
      std::string up = platform::parent_directory(dir);
      if (up == dir) break;
      dir = std::move(up);
    }
  }
  if (auto cwd = platform::current_directory()) return *cwd;
  return ".";
}

std::string table_path(std::string_view file_name) {
  return platform::join_path(chassis_root(), std::string(file_name));
}

std::string chassis_name_from_host(std::string_view host) {
  std::string_view name = wire::trim(host);
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  name = wire::trim(name);
  if (name.empty()) return "unknown";
  // With no dot, find gives npos and substr keeps the whole name; a leading dot, as in ".lan",
  // leaves nothing and gives "unknown".
  name = wire::trim(name.substr(0, name.find('.')));
  if (name.empty()) return "unknown";
  return wire::to_lower(name);
}

std::string chassis_name() {
  auto host = platform::host_name();
  if (!host || !wire::is_valid_utf8(*host)) return "unknown";
  return chassis_name_from_host(*host);
}

}  // namespace chassis
