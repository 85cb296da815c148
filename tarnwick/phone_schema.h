// The columns of the directory's companion tables, shared by the files that read and write
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qrm-core/schema.h"

namespace tarnwick {

// Room each companion table is created with.
inline constexpr std::uint64_t kPhoneTableRows = 1024;

// seq U64, to FIXED_BYTES 16, from TEXT, body TEXT, sent_at TIMESTAMP64.
std::vector<qrm::FieldSpec> inbox_fields();
// line FIXED_BYTES 16, read_seq U64, at TIMESTAMP64.
std::vector<qrm::FieldSpec> cursor_fields();
// owner FIXED_BYTES 16, source TEXT.
std::vector<qrm::FieldSpec> subscription_fields();
// user FIXED_BYTES 16, agent FIXED_BYTES 16, inherit BOOL.
std::vector<qrm::FieldSpec> delegation_fields();
// agent FIXED_BYTES 16, source TEXT.
std::vector<qrm::FieldSpec> mute_fields();
// seq U64, to FIXED_BYTES 16, from TEXT, body TEXT, placed_at TIMESTAMP64.
std::vector<qrm::FieldSpec> call_fields();
// seq U64, by TEXT, picked_up_at TIMESTAMP64.
std::vector<qrm::FieldSpec> pickup_fields();
// owner FIXED_BYTES 16, app TEXT, command TEXT.
std::vector<qrm::FieldSpec> app_fields();

}  // namespace tarnwick
