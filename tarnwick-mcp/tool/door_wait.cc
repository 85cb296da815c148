#include "tarnwick-mcp/tool/door_wait.h"

namespace tarnwick_mcp {
namespace {

// The door lock this thread holds for its turn; null outside a turn and during a wait.
thread_local DoorLock* held_door = nullptr;
// How many DoorKept live on this thread.
thread_local int door_kept = 0;

}  // namespace

DoorTurn::DoorTurn(const ServerState& state) : lock_(state.door_lock.get()) {
  if (lock_ == nullptr) return;
  lock_->lock();
  held_door = lock_;
}

DoorTurn::~DoorTurn() {
  if (lock_ == nullptr) return;
  // A wait that is still open cannot outlive its turn (both are scopes of one request), so the
  // thread holds the lock here.
  held_door = nullptr;
  lock_->unlock();
}

OutsideDoor::OutsideDoor() : released_(door_kept > 0 ? nullptr : held_door) {
  if (released_ == nullptr) return;
  held_door = nullptr;
  released_->unlock();
}

OutsideDoor::~OutsideDoor() {
  if (released_ == nullptr) return;
  released_->lock();
  held_door = released_;
}

DoorKept::DoorKept() { ++door_kept; }
DoorKept::~DoorKept() { --door_kept; }

}  // namespace tarnwick_mcp
