// Processes as /proc shows them, for tests that check what a program leaves behind: children
// still running or not reaped (zombies), threads and open descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace test_support {

struct ProcessStat {
  char state = '?';  // R, S, D, Z (a zombie: ended, not reaped), ...
  int parent = 0;
};
// nullopt once the process is gone (ended and reaped).
std::optional<ProcessStat> process_stat(int pid);
// The processes whose parent is `pid`, zombies included.
std::vector<int> children_of(int pid);
// Entries of /proc/{pid}/task and /proc/{pid}/fd; 0 when they cannot be listed.
std::size_t thread_count(int pid);
std::size_t descriptor_count(int pid);

// Asks `done` until it holds, every few milliseconds, for at most `limit`: whether it held. A
// bounded wait for something another process does, never a sleep that assumes it is done.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace test_support
