// The server state: built once at start-up (by `serve` and by the commands that need tables),
// then only read by everything that answers requests. It is passed as const from the moment
// requests arrive, so any thread may read it.
//
// The door lock is the one piece that changes: it serialises what must not overlap between the
// door's connection workers (the local answer of a request, with its gates and its ledger row,
// and the phone tables' writers). It is never held while waiting on a peer or a child.
#pragma once

#include <memory>
#include <mutex>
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
  // Shared by every copy of the state, so a state may still be moved while it is being built.
  std::shared_ptr<std::mutex> door_lock = std::make_shared<std::mutex>();
};

}  // namespace tarnwick_mcp
