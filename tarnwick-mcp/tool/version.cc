#include "tarnwick-mcp/tool/version.h"

#include <span>

#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"

namespace tarnwick_mcp {

std::string edition() {
  auto path = platform::executable_path();
  if (!path) return "unknown";
  auto bytes = platform::read_file(*path);
  if (!bytes) return "unknown";
  return qrm::sha256_hex(std::span<const std::uint8_t>(*bytes)).substr(0, 8);
}

}  // namespace tarnwick_mcp
