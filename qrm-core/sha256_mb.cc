// sha256_many: many independent messages hashed side by side.
//
// Two lane kernels. The AVX2 kernel hashes eight messages in the eight lanes of a vector; a
// lane whose message is shorter idles until the longest is done, so messages are taken in
// order of their padded block count (a stable order) and grouped eight at a time. The SHA-NI
// kernel interleaves two messages, and a lane that finishes takes the next message at once,
// so it takes them in input order. Whole blocks are read in place; only each message's last
// partial block and padding are copied.
#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "qrm-core/sha256.h"
#include "qrm-core/sha256_kernels.h"

namespace qrm {
namespace {

using sha256_detail::LaneMessage;

constexpr std::size_t kTailBytes = 128;

std::size_t padded_blocks(std::size_t length) { return (length + 72) / 64; }

// Points lane at message and builds the message's padded tail in tail (kTailBytes).
void prepare_lane(LaneMessage& lane, std::span<const std::uint8_t> message, std::uint8_t* tail,
                  std::uint8_t* digest) {
  const std::size_t full = message.size() / 64;
  const std::size_t rest = message.size() % 64;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  if (tail_blocks == 1) {
    std::memset(tail, 0, 64);
  } else {
    std::memset(tail, 0, 128);
  }
  if (rest > 0) std::memcpy(tail, message.data() + 64 * full, rest);
  tail[rest] = 0x80;
  const std::uint64_t bits = std::byteswap(std::uint64_t{message.size()} * 8);
  std::memcpy(tail + 64 * tail_blocks - 8, &bits, 8);
  lane = {message.data(), tail, full, full + tail_blocks, digest};
}

// SHA-NI: messages in input order, a batch at a time; the kernel's lanes refill themselves,
// so no ordering by length is needed. The output grows batch by batch, so each digest's
// zeroing and writing hit the cache together.
template <class MessageAt>
std::vector<Digest> hash_many_shani(std::size_t count, MessageAt message_at) {
  constexpr std::size_t kBatch = 32;
  alignas(64) std::uint8_t tails[kBatch][kTailBytes];
  LaneMessage lanes[kBatch];
  std::vector<Digest> digests;
  digests.reserve(count);
  for (std::size_t k = 0; k < count; k += kBatch) {
    const std::size_t n = std::min(kBatch, count - k);
    digests.resize(k + n);
    for (std::size_t i = 0; i < n; ++i) {
      prepare_lane(lanes[i], message_at(k + i), tails[i], digests[k + i].data());
    }
    sha256_detail::hash_lanes_shani(lanes, n);
  }
  return digests;
}

// AVX2: messages ordered by padded block count (stable), eight to a group so that few lanes
// idle; the fewer than eight left over are hashed one at a time.
template <class MessageAt>
std::vector<Digest> hash_many_avx2(std::size_t count, MessageAt message_at) {
  // Batches of equal-length messages (a Merkle level) are already in order: skip the sort,
  // and grow the output group by group as for SHA-NI.
  bool in_order = true;
  for (std::size_t i = 1; i < count && in_order; ++i) {
    in_order = padded_blocks(message_at(i - 1).size()) <= padded_blocks(message_at(i).size());
  }
  std::vector<Digest> digests;
  std::vector<std::size_t> order;
  if (in_order) {
    digests.reserve(count);
  } else {
    digests.resize(count);
    order.resize(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return padded_blocks(message_at(a).size()) < padded_blocks(message_at(b).size());
    });
  }
  auto index_at = [&](std::size_t k) { return in_order ? k : order[k]; };

  constexpr std::size_t kLanes = sha256_detail::kAvx2Lanes;
  alignas(64) std::uint8_t tails[kLanes][kTailBytes];
  LaneMessage lanes[kLanes];
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    if (in_order) digests.resize(k + kLanes);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t index = index_at(k + lane);
      prepare_lane(lanes[lane], message_at(index), tails[lane], digests[index].data());
    }
    sha256_detail::hash_lanes_avx2(lanes);
  }
  if (in_order) digests.resize(count);
  for (; k < count; ++k) {
    const std::size_t index = index_at(k);
    digests[index] = sha256(message_at(index));
  }
  return digests;
}

template <class MessageAt>
std::vector<Digest> hash_many(std::size_t count, MessageAt message_at) {
  switch (active_sha256_path()) {
    case Sha256Path::kShaNi:
      return hash_many_shani(count, message_at);
    case Sha256Path::kAvx2:
      return hash_many_avx2(count, message_at);
    default:
      break;
  }
  std::vector<Digest> digests(count);
  for (std::size_t i = 0; i < count; ++i) digests[i] = sha256(message_at(i));
  return digests;
}

}  // namespace

std::vector<Digest> sha256_many(std::span<const std::span<const std::uint8_t>> messages) {
  return hash_many(messages.size(), [&](std::size_t i) { return messages[i]; });
}

std::vector<Digest> sha256_many(std::span<const std::string_view> messages) {
  return hash_many(messages.size(), [&](std::size_t i) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(messages[i].data()),
                                         messages[i].size());
  });
}

}  // namespace qrm
