// The chassis environment: where the chassis root is, a table's path in it, and what this
// machine is called.
//
// Stateless: every question is answered afresh from the environment and the file system at
// the moment it is asked, so any thread may ask at any time. Nothing here fails; each answer
// has a fallback.
#pragma once

#include <string>
#include <string_view>

namespace chassis {

// DORSK_ROOT when set and not blank (trimmed); else the nearest ancestor directory of the
// running executable holding a regular file named crates.qrm; else the current directory;
// else ".".
std::string chassis_root();
// chassis_root() joined with the table's file name.
std::string table_path(std::string_view file_name);
// The machine's DNS host name, first label only, trimmed and lower-cased; "unknown" when it
// cannot be learned.
std::string chassis_name();
// The same rule applied to a host name as the OS reported it (exposed for tests).
std::string chassis_name_from_host(std::string_view host);

}  // namespace chassis
