// The door lock around a request's waits: let go for the wait, taken back after it, kept by a
// gated call, untouched on a thread that holds no turn.
#include "tarnwick-mcp/tool/door_wait.h"

#include <gtest/gtest.h>

namespace tarnwick_mcp {
namespace {

// Whether another caller could take the lock now (it is given back at once).
bool free_now(const ServerState& state) {
  if (!state.door_lock->try_lock()) return false;
  state.door_lock->unlock();
  return true;
}

TEST(DoorWait, AWaitLetsOthersInAndTheTurnResumesAfterIt) {
  ServerState state;
  {
    DoorTurn turn(state);
    EXPECT_FALSE(free_now(state));
    {
      OutsideDoor wait;
      EXPECT_TRUE(free_now(state));
    }
    EXPECT_FALSE(free_now(state));
    {
      OutsideDoor first;
      OutsideDoor nested;  // a wait inside a wait lets go of nothing more
      EXPECT_TRUE(free_now(state));
    }
    EXPECT_FALSE(free_now(state));
  }
  EXPECT_TRUE(free_now(state));
}

TEST(DoorWait, AGatedCallKeepsTheDoorThroughItsWaits) {
  ServerState state;
  DoorTurn turn(state);
  {
    DoorKept keep;
    OutsideDoor wait;
    EXPECT_FALSE(free_now(state));
  }
  OutsideDoor wait;
  EXPECT_TRUE(free_now(state));
}

TEST(DoorWait, WithoutATurnAWaitTouchesNoLock) {
  ServerState state;
  state.door_lock->lock();  // held by someone else entirely
  {
    OutsideDoor wait;
    EXPECT_FALSE(free_now(state));
  }
  state.door_lock->unlock();
  EXPECT_TRUE(free_now(state));
}

}  // namespace
}  // namespace tarnwick_mcp
