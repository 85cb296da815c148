// sha256_many: many independent messages hashed side by side.
//
// Three lane kernels. The AVX-512 and AVX2 kernels hash sixteen messages in the lanes of one
// or two vectors; a lane whose message is shorter idles until the longest is done, so messages
// are taken in order of their padded block count (a stable order) and grouped sixteen at a
// time. The SHA-NI pipeline runs two messages side by side, and a lane that finishes takes the
// next message at once, so it takes them in input order. Whole blocks are read in place; the
// SHA-NI path copies each message's last partial block and padding into a lane buffer, the
// vector kernels put them together in registers.
#include <algorithm>
#include <numeric>

#include "hashing/sha256.h"
#include "hashing/sha256_kernels.h"

namespace qrm {
namespace {

std::size_t padded_blocks(std::size_t length) { return (length + 72) / 64; }

// SHA-NI: messages in input order, a batch of references at a time into one pipeline that
// stays filled from the first batch to the last. The output grows batch by batch (never past
// its reserved size, so digest pointers stay valid), so each digest's zeroing and writing hit
// the cache together.
template <class MessageAt>
std::vector<Digest> hash_many_shani(std::size_t count, MessageAt message_at) {
  constexpr std::size_t kBatch = 64;
  sha256_detail::ShaNiPipeline pipeline;
  sha256_detail::shani_pipeline_start(pipeline);
  sha256_detail::MessageRef refs[kBatch];
  std::vector<Digest> digests;
  digests.reserve(count);
  for (std::size_t k = 0; k < count; k += kBatch) {
    const std::size_t n = std::min(kBatch, count - k);
    digests.resize(k + n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> message = message_at(k + i);
      refs[i] = {message.data(), message.size(), digests[k + i].data()};
    }
    sha256_detail::shani_pipeline_feed(pipeline, refs, n, k + n == count);
  }
  return digests;
}

// The vector kernels: messages taken in order of padded block count (a stable order), kLanes
// to a group, so that few lanes idle; hash_group(indices, digests) hashes one group. The
// fewer than kLanes left over go to hash_rest(indices, count, digests).
//
// Batches whose block counts never decrease (a Merkle level: all messages of one length) are
// taken in input order group by group, checking the order only as far as the groups reach;
// at the first decrease the messages not yet hashed are sorted. Which messages share a group
// changes nothing but the speed.
template <std::size_t kLanes, class MessageAt, class HashGroup, class HashRest>
std::vector<Digest> hash_many_grouped(std::size_t count, MessageAt message_at, HashGroup hash_group,
                                      HashRest hash_rest) {
  auto blocks_of = [&](std::size_t i) { return padded_blocks(message_at(i).size()); };
  // The next group's first and last bytes, which the hardware prefetcher does not fetch early
  // enough when the messages come from memory.
  auto prefetch = [&](std::size_t index) {
    const std::span<const std::uint8_t> message = message_at(index);
    if (!message.empty()) {
      __builtin_prefetch(message.data());
      __builtin_prefetch(message.data() + message.size() - 1);
    }
  };
  std::vector<Digest> digests;
  digests.reserve(count);
  std::size_t indices[kLanes];
  std::size_t k = 0;
  std::size_t ordered = std::min<std::size_t>(count, 1);  // [0, ordered) is known in order
  for (; k + kLanes <= count; k += kLanes) {
    while (ordered < k + kLanes && blocks_of(ordered - 1) <= blocks_of(ordered)) ++ordered;
    if (ordered < k + kLanes) break;
    digests.resize(k + kLanes);
    for (std::size_t lane = 0; lane < kLanes; ++lane) indices[lane] = k + lane;
    for (std::size_t ahead = k + kLanes; ahead < std::min(k + 2 * kLanes, count); ++ahead) {
      prefetch(ahead);
    }
    hash_group(indices, digests);
  }
  digests.resize(count);
  std::vector<std::size_t> order(count - k);
  std::iota(order.begin(), order.end(), k);
  if (ordered < count) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return blocks_of(a) < blocks_of(b); });
  }
  std::size_t g = 0;
  for (; g + kLanes <= order.size(); g += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) indices[lane] = order[g + lane];
    for (std::size_t ahead = g + kLanes; ahead < std::min(g + 2 * kLanes, order.size()); ++ahead) {
      prefetch(order[ahead]);
    }
    hash_group(indices, digests);
  }
  hash_rest(order.data() + g, order.size() - g, digests);
  return digests;
}

// Points refs[0 .. n) at the messages of the given indices and their digests.
template <class MessageAt>
void refer(sha256_detail::MessageRef* refs, MessageAt message_at, const std::size_t* indices,
           std::size_t n, std::vector<Digest>& digests) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> message = message_at(indices[i]);
    refs[i] = {message.data(), message.size(), digests[indices[i]].data()};
  }
}

// AVX2: sixteen lanes; the leftovers one at a time.
template <class MessageAt>
std::vector<Digest> hash_many_avx2(std::size_t count, MessageAt message_at) {
  constexpr std::size_t kLanes = sha256_detail::kAvx2Lanes;
  sha256_detail::MessageRef refs[kLanes];
  return hash_many_grouped<kLanes>(
      count, message_at,
      [&](const std::size_t* indices, std::vector<Digest>& digests) {
        refer(refs, message_at, indices, kLanes, digests);
        sha256_detail::hash_lanes_avx2(refs);
      },
      [&](const std::size_t* indices, std::size_t n, std::vector<Digest>& digests) {
        for (std::size_t i = 0; i < n; ++i) digests[indices[i]] = sha256(message_at(indices[i]));
      });
}

// AVX-512: sixteen lanes; the leftovers through the SHA-NI pipeline where there is one.
template <class MessageAt>
std::vector<Digest> hash_many_avx512(std::size_t count, MessageAt message_at) {
  constexpr std::size_t kLanes = sha256_detail::kAvx512Lanes;
  sha256_detail::MessageRef refs[kLanes];
  return hash_many_grouped<kLanes>(
      count, message_at,
      [&](const std::size_t* indices, std::vector<Digest>& digests) {
        refer(refs, message_at, indices, kLanes, digests);
        sha256_detail::hash_lanes_avx512(refs);
      },
      [&](const std::size_t* indices, std::size_t n, std::vector<Digest>& digests) {
        if (n > 1 && sha256_detail::cpu_features().shani) {
          refer(refs, message_at, indices, n, digests);
          sha256_detail::ShaNiPipeline pipeline;
          sha256_detail::shani_pipeline_start(pipeline);
          sha256_detail::shani_pipeline_feed(pipeline, refs, n, true);
          return;
        }
        for (std::size_t i = 0; i < n; ++i) digests[indices[i]] = sha256(message_at(indices[i]));
      });
}

template <class MessageAt>
std::vector<Digest> hash_many(std::size_t count, MessageAt message_at) {
  switch (active_sha256_path()) {
    case Sha256Path::kShaNi:
      // One message gains nothing from a second lane.
      if (count > 1) return hash_many_shani(count, message_at);
      break;
    case Sha256Path::kAvx2:
      return hash_many_avx2(count, message_at);
    case Sha256Path::kAvx512:
      return hash_many_avx512(count, message_at);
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
