/*
 * Reads process facts from /proc for tests. A process's state and parent come from its stat line,
 * and its children from the stat of every numeric /proc entry. Its threads and descriptors are
 * counted as directory entries. eventually polls a condition against the monotonic clock until a
 * deadline.
 */
#include "tests/support/processes.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/system.h"

namespace test_support {
namespace {

std::size_t entries(const std::string& path) {
  auto listed = platform::list_directory(path);
  return listed ? listed->size() : 0;
}

}  // namespace

std::optional<ProcessStat> process_stat(int pid) {
  auto stat = platform::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "{pid} ({command}) {state} {parent} ...": the command may hold spaces and parentheses.
  const std::size_t close = stat->rfind(") ");
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  return ProcessStat{(*stat)[close + 2],
                     static_cast<int>(std::strtol(stat->c_str() + close + 4, nullptr, 10))};
}

std::vector<int> children_of(int pid) {
  std::vector<int> children;
  auto listed = platform::list_directory("/proc");
  if (!listed) return children;
  for (const std::string& entry : *listed) {
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const int child = std::atoi(entry.c_str());
    auto stat = process_stat(child);
    if (stat && stat->parent == pid) children.push_back(child);
  }
  return children;
}

std::size_t thread_count(int pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
std::size_t descriptor_count(int pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const std::int64_t deadline = platform::monotonic_us() + limit.count() * 1000;
  while (!done()) {
    if (platform::monotonic_us() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
