// Letting the door lock go while a request waits on something outside the process.
//
// The door's workers answer one request at a time under the door lock (ServerState::door_lock),
// which keeps their gates, ledger rows and table writers from overlapping. A request that waits
// for a program (a desk job, a chassis program, a route program) or a mounted server would keep
// every other client waiting as long: the desk alone may take ten minutes. So the thread that
// answers under the lock marks itself (DoorTurn), and a handler about to wait wraps the wait in
// OutsideDoor, which gives the lock up and queues for it again when the wait is over.
//
// Rule for handlers: no table writer may be open across an OutsideDoor (another worker may open
// the same table meanwhile), and nothing read before the wait may be assumed unchanged after it.
// On a thread that holds no DoorTurn (the stdio session, a command, a test calling a handler)
// OutsideDoor does nothing.
//
// A gated call holds the calls ledger's writer from its count to its row, handler included, so
// that its count and its row stay one step. Another worker let in while it waits could not bill
// (its writer would fail at once and its call would go unbilled), so such a call keeps the door
// through its waits (DoorKept) and the other clients wait for it instead.
#pragma once

#include "tarnwick-mcp/tool/server_state.h"

namespace tarnwick_mcp {

// Takes the state's door lock (when it has one) for this thread's turn, and marks the thread as
// holding it until the turn ends. Turns do not nest.
class DoorTurn {
 public:
  explicit DoorTurn(const ServerState& state);
  ~DoorTurn();
  DoorTurn(const DoorTurn&) = delete;
  DoorTurn& operator=(const DoorTurn&) = delete;

 private:
  DoorLock* lock_;
};

// Gives up the door lock this thread holds through its DoorTurn, if any, until destroyed; then
// waits its turn for the lock again (in order, behind whoever asked meanwhile).
class OutsideDoor {
 public:
  OutsideDoor();
  ~OutsideDoor();
  OutsideDoor(const OutsideDoor&) = delete;
  OutsideDoor& operator=(const OutsideDoor&) = delete;

 private:
  DoorLock* released_;
};

// While one lives, OutsideDoor on this thread keeps the door lock.
class DoorKept {
 public:
  DoorKept();
  ~DoorKept();
  DoorKept(const DoorKept&) = delete;
  DoorKept& operator=(const DoorKept&) = delete;
};

}  // namespace tarnwick_mcp
