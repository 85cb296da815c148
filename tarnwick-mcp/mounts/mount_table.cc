// The server's mounts by name.
#include "tarnwick-mcp/mounts/mounts.h"

namespace tarnwick_mcp {

MountTable::~MountTable() { release_all(); }

// A mount with the same name replaces the old one. Then before equals after (3 and 3); a new name
// gives 3 and 4. Every insert bumps the generation.
MountTable::Count MountTable::insert(std::shared_ptr<Mount> mount) {
  std::shared_ptr<Mount> replaced;
  Count count;
  {
    std::lock_guard hold(mutex_);
    count.before = mounts_.size();
    auto& slot = mounts_[mount->name()];
    replaced = std::exchange(slot, std::move(mount));
    count.after = mounts_.size();
    ++generation_;
  }
  // Released outside the table's lock: the release waits for an exchange of the old mount.
  if (replaced) replaced->release();
  return count;
}

std::optional<MountTable::Count> MountTable::remove(std::string_view name) {
  std::shared_ptr<Mount> removed;
  Count count;
  {
    std::lock_guard hold(mutex_);
    auto found = mounts_.find(name);
    // A missing name returns nullopt and leaves the generation untouched.
    if (found == mounts_.end()) return std::nullopt;
    count.before = mounts_.size();
    removed = std::move(found->second);
    mounts_.erase(found);
    count.after = mounts_.size();
    ++generation_;
  }
  // As in insert, the removed mount is released only after the table's lock is dropped.
  removed->release();
  return count;
}

std::vector<std::shared_ptr<Mount>> MountTable::list() const {
  std::lock_guard hold(mutex_);
  std::vector<std::shared_ptr<Mount>> out;
  out.reserve(mounts_.size());
  // Returns copies of the shared pointers, so the mounts stay alive while the caller uses them
  // even if they are removed.
  for (const auto& [name, mount] : mounts_) out.push_back(mount);
  return out;
}

std::size_t MountTable::size() const {
  std::lock_guard hold(mutex_);
  return mounts_.size();
}

std::optional<MountTable::Route> MountTable::route(std::string_view tool_name) const {
  std::lock_guard hold(mutex_);
  std::optional<Route> best;
  std::size_t best_length = 0;
  for (const auto& [name, mount] : mounts_) {
    // The tool name must be the mount name, then '_', then at least one more character.
    if (tool_name.size() <= name.size() || tool_name[name.size()] != '_' ||
        !tool_name.starts_with(name)) {
      continue;
    }
    // The longest mount name wins. With mounts "git" and "git_hub", "git_hub_x" routes to
    // "git_hub" with the child tool "x".
    if (!best || name.size() > best_length) {
      best = Route{mount, std::string(tool_name.substr(name.size() + 1))};
      best_length = name.size();
    }
  }
  return best;
}

void MountTable::release_all() {
  std::map<std::string, std::shared_ptr<Mount>, std::less<>> taken;
  {
    std::lock_guard hold(mutex_);
    // The mounts are swapped out under the lock and released outside it. The generation is bumped
    // only when there was something to take.
    taken.swap(mounts_);
    if (!taken.empty()) ++generation_;
  }
  for (auto& [name, mount] : taken) mount->release();
}

}  // namespace tarnwick_mcp
