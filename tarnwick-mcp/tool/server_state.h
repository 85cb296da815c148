// The server state: built once at start-up (by `serve` and by the commands that need tables),
// then only read by everything that answers requests. It is passed as const from the moment
// requests arrive, so any thread may read it.
#pragma once

#include <optional>

#include "tarnwick-mcp/cards/livery.h"
#include "tarnwick/directory.h"
#include "tarnwick/phone.h"
#include "velmara-wire/enums.h"

namespace tarnwick_mcp {

struct ServerState {
  velmara::Role role = velmara::Role::kSpoke;
  Livery livery;
  // The directory, opened at start-up on the authority only; absent on a spoke or hub.
  std::optional<tarnwick::Directory> directory;
  // The directory's companion tables, created where missing when the directory is opened.
  std::optional<tarnwick::PhoneTables> phone_tables;
};

}  // namespace tarnwick_mcp
