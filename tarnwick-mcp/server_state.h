// The server state: built once by `serve` (and by the commands that need tables), then shared
// read-mostly by everything that answers requests.
#pragma once

#include <optional>
#include <string>

#include "tarnwick-mcp/cards.h"
#include "tarnwick/directory.h"
#include "tarnwick/phone.h"
#include "velmara-wire/enums.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kVersion = "0.3.0";

struct ServerState {
  velmara::Role role = velmara::Role::kSpoke;
  Livery livery;
  // The directory, opened at start-up on the authority only; absent on a spoke or hub.
  std::optional<tarnwick::Directory> directory;
  // The directory's companion tables, created where missing when the directory is opened.
  std::optional<tarnwick::PhoneTables> phone_tables;
};

}  // namespace tarnwick_mcp
