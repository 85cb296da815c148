// The object store: answers kept under the SHA-256 of their bytes in the chassis root's
// `objects` directory, written once, read back in byte ranges.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "chassis/environment.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/tools/cash/cash.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Attempts at a temporary name before giving up: a name is taken only by a leftover of a
// crashed process that had this one's id.
constexpr int kTemporaryNameAttempts = 16;

std::string objects_directory() { return platform::join_path(chassis::chassis_root(), "objects"); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, platform::OsError> ensure_directory(const std::string& directory) {
  if (platform::is_directory(directory)) return {};
  auto made = platform::make_directory(directory);
  // Another process may have made it meanwhile.
  if (!made && made.error().already_exists() && platform::is_directory(directory)) return {};
  return made;
}

// A temporary is no object and nothing reads it: one that cannot be removed costs only its
// space, so the operator is told and the store goes on.
void discard_temporary(const std::string& name) {
  if (auto removed = platform::remove_durable(name); !removed) {
    platform::write_standard_error("tarnwick-mcp: cash: cannot remove " + name + ": " +
                                   removed.error().message + "\n");
  }
}

// A name beside the object that is never an address (it starts with a dot), unique to this
// process and this attempt.
std::string temporary_name(const std::string& directory, const std::string& addr) {
  static std::atomic<std::uint64_t> next{0};
  return platform::join_path(directory, "." + addr.substr(0, 16) + "-" +
                                            std::to_string(platform::process_id()) + "-" +
                                            std::to_string(next++) + ".tmp");
}

// Writes the bytes under a fresh temporary name, flushed: the name.
std::expected<std::string, platform::OsError> write_temporary(const std::string& directory,
                                                              const std::string& addr,
                                                              std::string_view bytes) {
  for (int attempt = 1;; ++attempt) {
    std::string name = temporary_name(directory, addr);
    auto file = platform::File::create_writer(name);
    if (!file) {
      if (file.error().already_exists() && attempt < kTemporaryNameAttempts) continue;
      return std::unexpected(file.error());
    }
    auto written = file->write_at(0, as_bytes(bytes));
    if (written) written = file->sync_data();
    if (!written) {
      discard_temporary(name);
      return std::unexpected(written.error());
    }
    return name;
  }
}

}  // namespace

std::expected<std::string, std::string> store_object(std::string_view bytes) {
  const std::string addr = qrm::sha256_hex(bytes);
  const std::string directory = objects_directory();
  if (auto made = ensure_directory(directory); !made) {
    return std::unexpected("create " + directory + ": " + made.error().message);
  }
  const std::string path = platform::join_path(directory, addr);
  if (platform::path_exists(path)) return addr;

  auto temporary = write_temporary(directory, addr, bytes);
  if (!temporary) return std::unexpected("write " + path + ": " + temporary.error().message);
  auto named = platform::rename_no_replace_durable(*temporary, path);
  if (named) return addr;
  // The name taken by another writer of the same bytes, or given to ours before a failed
  // unlink of the temporary name: either way the object stands.
  if (platform::path_exists(*temporary)) discard_temporary(*temporary);
  if (platform::path_exists(path)) return addr;
  return std::unexpected("write " + path + ": " + named.error().message);
}

std::expected<std::string, std::string> read_object(std::span<const std::string> words) {
  if (words.empty()) return std::unexpected("read needs an address");
  const std::string& addr = words[0];
  if (!is_object_address(addr)) return std::unexpected("read needs a 64-hex address");
  const std::string failed = "read " + addr + ": ";

  // Objects are named in lowercase; an address given in capitals names the same object.
  const std::string path = platform::join_path(objects_directory(), wire::ascii_lower(addr));
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(failed + file.error().message);
  auto size = file->size();
  if (!size) return std::unexpected(failed + size.error().message);

  ByteRange range{0, *size};
  if (words.size() > 1) {
    auto parsed = parse_byte_range(words[1], *size);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    range = *parsed;
  }
  if (range.end - range.start > kMaxReadBytes) {
    return std::unexpected(failed + std::to_string(range.end - range.start) +
                           " bytes is more than one read takes (" + std::to_string(kMaxReadBytes) +
                           "); read it in ranges");
  }
  std::vector<std::uint8_t> bytes(range.end - range.start);
  auto read = file->read_at(range.start, bytes);
  if (!read) return std::unexpected(failed + read.error().message);
  // An object never shrinks; should a damaged one have, what is there is the answer.
  return wire::utf8_with_replacement(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), *read));
}

}  // namespace tarnwick_mcp
