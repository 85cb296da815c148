/*
 * Keeps a mero tree's levels as vectors of digests, with dropped_ counting, per level, the leading
 * nodes that compaction discarded, so position i on a level lives at index i minus that count.
 * Appends and erases change only level 0 and cut back the upper levels from the first changed
 * leaf. build then hashes the missing pairs, one batched sha256_many call per level, and root
 * folds a prefix's perfect subtrees read from those levels. compact calls build first, so the odd
 * trailing node it keeps on each level already exists.
 */
#include "qrm-core/mero_levels.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qrm {

// The 65-byte message has the same layout that build writes in its batches, so nodes folded here
// and nodes built there agree.
Digest mero_node(const Digest& left, const Digest& right) {
  std::uint8_t message[65];
  message[0] = 0x01;
  std::memcpy(message + 1, left.data(), 32);
  std::memcpy(message + 33, right.data(), 32);
  return sha256(std::span<const std::uint8_t>(message, sizeof message));
}

void MeroLevels::add_level() {
  levels_.emplace_back();
  dropped_.push_back(0);
}

void MeroLevels::reserve(std::size_t leaves) {
  if (levels_.empty()) add_level();
  levels_[0].reserve(leaves);
}

void MeroLevels::append(const Digest& leaf) {
  if (levels_.empty()) add_level();
  levels_[0].push_back(leaf);
}

void MeroLevels::append(std::span<const Digest> leaves) {
  if (levels_.empty()) add_level();
  levels_[0].insert(levels_[0].end(), leaves.begin(), leaves.end());
}

// Node i on level L covers leaves from i * 2^L, so only the first p >> L nodes lie wholly before
// p. For example, with p = 5, level 1 keeps 2 nodes and level 2 keeps 1. Level 0 is indexed by p
// directly, which is why the tree must be uncompacted.
void MeroLevels::erase(std::size_t p) {
  levels_[0].erase(levels_[0].begin() + static_cast<std::ptrdiff_t>(p));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    const std::size_t keep = p >> level;
    if (levels_[level].size() > keep) levels_[level].resize(keep);
  }
}

// Compacts level 0 in place. out starts at the first removed position, and next walks the
// ascending positions alongside in. For example, with positions {2, 4} over 6 leaves, leaf 3 moves
// to index 2 and leaf 5 moves to index 3, leaving 4 leaves.
void MeroLevels::erase(std::span<const std::size_t> positions) {
  if (positions.empty()) return;
  std::vector<Digest>& leaves = levels_[0];
  std::size_t out = positions.front();
  std::size_t next = 0;
  for (std::size_t in = positions.front(); in < leaves.size(); ++in) {
    if (next < positions.size() && positions[next] == in) {
      ++next;
      continue;
    }
    leaves[out++] = leaves[in];
  }
  const std::size_t first = positions.front();
  leaves.resize(out);
  // Every node from the first removed leaf onward may cover shifted leaves, so the cut uses that
  // leaf alone, as in the single erase.
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    const std::size_t keep = first >> level;
    if (levels_[level].size() > keep) levels_[level].resize(keep);
  }
}

void MeroLevels::truncate(std::size_t n) {
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    // n is at or past the size at compaction, so no level keeps fewer than it dropped.
    const std::size_t keep = std::max(n >> level, dropped_[level]) - dropped_[level];
    if (levels_[level].size() > keep) levels_[level].resize(keep);
  }
}

// For example, 5 leaves build levels of 5, 2 and 1 nodes. Level 0 keeps leaf 4 with 4 dropped,
// level 1 keeps nothing with 2 dropped, and level 2 keeps its one node covering leaves 0 to 3.
void MeroLevels::compact() {
  build();
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    std::vector<Digest>& nodes = levels_[level];
    const std::size_t count = dropped_[level] + nodes.size();
    // The last node of an odd count is the root of one subtree of the decomposition; every
    // complete pair below it is already hashed into the level above.
    std::vector<Digest> kept;
    if (count % 2 == 1) kept.push_back(nodes.back());
    dropped_[level] = count - kept.size();
    nodes = std::move(kept);
  }
}

std::size_t MeroLevels::digests_held() const {
  std::size_t count = 0;
  for (const std::vector<Digest>& level : levels_) count += level.size();
  return count;
}

void MeroLevels::build() {
  std::vector<std::uint8_t> messages;
  std::vector<std::span<const std::uint8_t>> spans;
  for (std::size_t level = 0;
       level < levels_.size() && dropped_[level] + levels_[level].size() >= 2; ++level) {
    const std::size_t want = (dropped_[level] + levels_[level].size()) / 2;
    // below and above are bound only after add_level, because growing levels_ may move the inner
    // vectors.
    if (levels_.size() == level + 1) add_level();
    std::vector<Digest>& below = levels_[level];
    std::vector<Digest>& above = levels_[level + 1];
    const std::size_t below_from = dropped_[level];
    const std::size_t have = dropped_[level + 1] + above.size();
    // want counts the pairs this level can form, and have counts the nodes already above, dropped
    // ones included. Only pairs have through want - 1 are hashed. For example, 5 leaves with 1
    // node above hash leaves 2 and 3.
    if (have >= want) continue;
    // The buffer is sized before any span points into it, so the spans stay valid until
    // sha256_many runs.
    messages.resize((want - have) * 65);
    spans.clear();
    for (std::size_t i = have; i < want; ++i) {
      // Pairs not yet hashed start at or past what compaction dropped on the level below.
      std::uint8_t* m = messages.data() + (i - have) * 65;
      m[0] = 0x01;
      std::memcpy(m + 1, below[2 * i - below_from].data(), 32);
      std::memcpy(m + 33, below[2 * i + 1 - below_from].data(), 32);
      spans.emplace_back(m, 65);
    }
    std::vector<Digest> nodes = sha256_many(spans);
    above.insert(above.end(), nodes.begin(), nodes.end());
  }
}

Digest MeroLevels::root(std::size_t prefix) {
  if (prefix == 0) return Digest{};
  build();
  // The perfect subtrees of the prefix, largest (leftmost) first.
  Digest parts[64];
  int count = 0;
  std::size_t start = 0;
  // Each set bit of prefix is one perfect subtree. For example, prefix 6 takes levels_[2] node 0
  // (leaves 0 to 3), then levels_[1] node 2 (leaves 4 and 5). Prefix 7 would fold to mero_node(P4,
  // mero_node(P2, leaf 6)).
  for (int level = std::bit_width(prefix) - 1; level >= 0; --level) {
    const std::size_t size = std::size_t{1} << level;
    if ((prefix & size) == 0) continue;
    const auto at = static_cast<std::size_t>(level);
    parts[count++] = levels_[at][(start >> level) - dropped_[at]];
    start += size;
  }
  Digest root = parts[count - 1];
  for (int i = count - 2; i >= 0; --i) root = mero_node(parts[i], root);
  return root;
}

}  // namespace qrm
