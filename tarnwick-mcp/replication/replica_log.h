// replica.qrm, the log of every pull attempt of this chassis. Private to replication.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "qrm-core/schema.h"

namespace tarnwick_mcp {

inline constexpr std::uint64_t kReplicaLogCapacity = 1024;

// The ten columns of replica.qrm, in order.
std::span<const qrm::FieldSpec> replica_log_fields();

struct ReplicaAttempt {
  std::string table;
  std::string source;  // "HOST:PORT"
  std::optional<std::string> since;
  std::string their_root;
  std::string our_root;
  std::uint64_t rows_added = 0;
  std::string status;  // "in-sync", "behind" or "refused"
  std::optional<std::string> note;
};

// Appends the attempt (with by_cell and the time) to replica.qrm, creating it with its first
// row when it is missing. A failure is written to standard error: the pull it records stands.
void log_attempt(const ReplicaAttempt& attempt);

}  // namespace tarnwick_mcp
