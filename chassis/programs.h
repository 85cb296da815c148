// Where a chassis program's executable lives.
//
// Stateless and callable from any thread: every call reads crates.qrm anew. Never fails; a
// missing or unusable crates.qrm falls back to the chassis root's bin directory.
#pragma once

#include <string>
#include <string_view>

namespace chassis {

// The bin value of the first live crates.qrm row whose crate equals name exactly, with every
// '\' turned into '/'; a relative value is joined to the chassis root. Without such a row (or
// without the table or its crate/bin columns): "{root}/bin/{name}".
std::string program_path(std::string_view name);

}  // namespace chassis
