#include "tarnwick-mcp/tool/version.h"

#include <span>

#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"

namespace tarnwick_mcp {

// No executable of this server comes near this; a path that leads to something larger (or to
// no regular file) gives no edition rather than a long read.
constexpr std::uint64_t kMaxExecutableBytes = std::uint64_t{1} << 30;

namespace {

std::string read_edition() {
  auto path = platform::executable_path();
  if (!path) return "unknown";
  qrm::Sha256State state;
  qrm::sha256_init(state);
  auto read = platform::read_file_in_pieces(
      *path, kMaxExecutableBytes,
      [&](std::span<const std::uint8_t> piece) { qrm::sha256_update(state, piece); });
  if (!read) return "unknown";
  return qrm::digest_hex(qrm::sha256_final(state)).substr(0, 8);
}

}  // namespace

std::string edition() {
  // The running image does not change under the process, and hashing it is not free.
  static const std::string kEdition = read_edition();
  return kEdition;
}

}  // namespace tarnwick_mcp
