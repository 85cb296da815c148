// The levels of a mero tree kept for incremental roots.
//
// Level 0 holds the leaves; level L + 1 holds the hash of each complete pair of level L, so
// node i of level L covers leaves [i * 2^L, (i + 1) * 2^L). Odd trailing nodes are not
// carried: the root of any prefix of the leaves is folded from the perfect subtrees its length
// decomposes into (largest first, folded from the right), which is exactly the root the
// pairing algorithm gives. Appending costs amortised O(1) node hashes, erasing leaf p costs
// rehashing what lies after p, and root(j) costs at most log2(j) hashes once the levels are
// built. Not thread-safe; owned by one writer or one computation.
//
// Compacted, the levels keep only what roots and appends from then on need: the roots of the
// perfect subtrees the leaves decompose into (the last node of each level whose count is odd).
// That is at most 64 digests however many leaves there are, and root(prefix) and truncate(n)
// stay exact for every prefix and n at or past the size at compaction (the blocks of such a
// prefix are those subtrees or nodes built since). Leaves before it are gone: leaf, leaves and
// erase need an uncompacted tree (compacted() says which).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hashing/sha256.h"

namespace qrm {

class MeroLevels {
 public:
  void reserve(std::size_t leaves);
  void append(const Digest& leaf);
  void append(std::span<const Digest> leaves);
  // Removes leaf p; every node covering p or a later leaf is dropped and rebuilt on demand.
  void erase(std::size_t p);
  // Removes the leaves at these positions (ascending, each below size()) in one pass.
  void erase(std::span<const std::size_t> positions);
  // Keeps the first n leaves (n <= size()) and the nodes over them.
  void truncate(std::size_t n);

  std::size_t size() const { return levels_.empty() ? 0 : dropped_[0] + levels_[0].size(); }
  // Leaf i, for i at or past compacted().
  const Digest& leaf(std::size_t i) const { return levels_[0][i - dropped_[0]]; }
  // Every leaf: uncompacted trees only.
  std::span<const Digest> leaves() const {
    return levels_.empty() ? std::span<const Digest>() : std::span<const Digest>(levels_[0]);
  }
  // Builds every node, then drops all but the subtree roots of the current size.
  void compact();
  // Leaves before this many are gone (0 for a tree never compacted).
  std::size_t compacted() const { return levels_.empty() ? 0 : dropped_[0]; }

  // The root over the first `prefix` leaves (prefix <= size()); builds missing nodes first.
  Digest root(std::size_t prefix);
  // Hashes every complete pair not yet hashed, on every level, in batches.
  void build();
  // Leaves and nodes held (each a 32-byte digest).
  std::size_t digests_held() const;

 private:
  // The node at position i of a level (counted over every node the level ever had) is
  // levels_[level][i - dropped_[level]]; the two vectors always have the same length.
  std::vector<std::vector<Digest>> levels_;
  std::vector<std::size_t> dropped_;
  void add_level();
};

// SHA-256(0x01, left, right).
Digest mero_node(const Digest& left, const Digest& right);

}  // namespace qrm
