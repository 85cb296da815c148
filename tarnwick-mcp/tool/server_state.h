// The server state: built once at start-up (by `serve` and by the commands that need tables),
// then only read by everything that answers requests. It is passed as const from the moment
// requests arrive, so any thread may read it.
//
// The mount table changes with mcp_mount and mcp_unmount and guards itself. The door lock is the
// other piece that changes: it serialises what must not overlap between the door's connection
// workers (the local answer of a request, with its gates and its ledger row, and the phone
// tables' writers). It is never held while waiting on a peer, a program or a mounted server:
// the handler lets it go for the wait (tool/door_wait.h) and queues for it again afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarnwick-mcp/cards/livery.h"
#include "tarnwick-mcp/mounts/mounts.h"
#include "tarnwick/directory.h"
#include "tarnwick/phone.h"
#include "velmara-wire/enums.h"

namespace tarnwick_mcp {

// A lock that is handed on in the order it was asked for. The door's workers all queue on it;
// an ordinary mutex lets a running thread take it again and again past one that sleeps, and
// under a steady load a worker was seen waiting for many seconds while its caller gave up.
// Not recursive. Meets the standard Lockable requirements (lock_guard, unique_lock).
class DoorLock {
 public:
  void lock() {
    std::unique_lock hold(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard hold(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard hold(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next caller draws
  std::uint64_t serving_ = 0;  // the ticket that holds the lock (or may take it)
};

struct ServerState {
  velmara::Role role = velmara::Role::kSpoke;
  Livery livery;
  // The directory, opened at start-up on the authority only; absent on a spoke or hub.
  std::optional<tarnwick::Directory> directory;
  // The directory's companion tables, created where missing when the directory is opened.
  std::optional<tarnwick::PhoneTables> phone_tables;
  // Shared by every copy of the state, so a state may still be moved while it is being built.
  std::shared_ptr<DoorLock> door_lock = std::make_shared<DoorLock>();
  // The mounted MCP servers: the one part of the state that requests change, behind its own
  // lock. Shared like the door lock; its children end when the last copy of the state goes.
  std::shared_ptr<MountTable> mounts = std::make_shared<MountTable>();
};

}  // namespace tarnwick_mcp
