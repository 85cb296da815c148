// Private to the SHA-256 code: the compression kernels behind sha256.h and the processor
// features that choose between them.
//
// Kernels take raw pointers and carry no inline functions with external linkage, because
// their files are compiled with instruction-set flags: an inline function emitted there could
// be the copy the linker keeps for every caller, including those on processors without the
// instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrm::sha256_detail {

inline constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Compresses `count` consecutive 64-byte blocks into the chaining words h.
using CompressFn = void (*)(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count);

void compress_portable(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count);
// Needs SHA, SSSE3 and SSE4.1.
void compress_shani(std::uint32_t h[8], const std::uint8_t* blocks, std::size_t count);

// One message of a many-message batch: its bytes and where its digest goes.
struct MessageRef {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t* digest;  // 32 bytes, written when the message is done
};

// The SHA-NI many-message path: a two-lane software pipeline. Each step runs the 64 rounds of
// one block in each lane from W+K words computed in the step before, while it computes the
// W+K words of the two blocks of the next step. sha256rnds2 is the only instruction whose
// unit is saturated (on the cores measured, one every three cycles, latency four): the rounds
// of two independent messages keep it busy, and with the message schedule a whole step ahead
// the rounds never wait on sha256msg1/sha256msg2, whose own unit is slower per instruction. A
// lane takes the next message as soon as its own is done, so messages of any mix of lengths
// keep both lanes full without sorting. Needs SHA, SSSE3 and SSE4.1.
struct ShaNiLane {
  const std::uint8_t* data;
  std::size_t full_blocks;  // blocks read in place from data
  std::size_t blocks;       // including the one or two of tail
  std::size_t next_block;   // the next to schedule
  std::uint8_t* digest;
  bool busy;  // holds a message with blocks left to schedule
  alignas(16) std::uint8_t tail[128];
};

// What the rounds of a scheduled block are for. A lane without a message runs a block of
// zeros to keep the pipeline's shape; its digest is null and its result is dropped.
struct ShaNiBlockInfo {
  std::uint8_t* digest;
  bool first;  // the lane starts from the initial chaining words
  bool last;   // the digest is written after this block
};

// Carried from one batch of messages to the next, so that the pipeline fills once per call of
// sha256_many and not once per batch. The message bytes and digests it points to must stay
// in place until the last batch has been fed.
struct ShaNiPipeline {
  alignas(64) std::uint8_t wk[2][2][256];  // [buffer][lane]: 64 words of W+K
  alignas(16) std::uint32_t state[2][8];   // per lane: ABEF, CDGH as the SHA unit keeps them
  ShaNiLane lane[2];
  ShaNiBlockInfo scheduled[2];  // the blocks whose W+K is in wk[current]
  int current;
};

void shani_pipeline_start(ShaNiPipeline& pipeline);
// Hashes messages, writing each digest when its last block is done. Unless `final`, returns
// once a lane needs a message and none are left, the messages in the lanes and the blocks
// already scheduled left for the next call; with `final`, runs until every digest is written.
void shani_pipeline_feed(ShaNiPipeline& pipeline, const MessageRef* messages, std::size_t count,
                         bool final);

// Hashes exactly sixteen messages in the 32-bit lanes of 256-bit vectors, eight to a vector,
// the two vectors' rounds interleaved; a lane whose message is shorter than the longest keeps
// its chaining words once its own blocks are done. Reads every block in place (no tail
// copies). Needs AVX2.
inline constexpr std::size_t kAvx2Lanes = 16;
void hash_lanes_avx2(const MessageRef* messages);

// Hashes exactly sixteen messages in the sixteen 32-bit lanes of 512-bit vectors, reading
// every block in place (no tail copies). Needs AVX-512F and AVX-512BW.
inline constexpr std::size_t kAvx512Lanes = 16;
void hash_lanes_avx512(const MessageRef* messages);

struct CpuFeatures {
  bool shani;   // SHA extensions with SSSE3 and SSE4.1
  bool avx2;    // AVX2 with the vector state enabled by the OS
  bool avx512;  // AVX-512F and AVX-512BW with the vector state enabled by the OS
};
// Probed once per process.
const CpuFeatures& cpu_features();

}  // namespace qrm::sha256_detail
