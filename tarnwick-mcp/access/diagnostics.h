// Lines for the operator on standard error about store failures the server otherwise answers
// quietly (a plans.qrm it could not seed or migrate, a table it could not supersede).
#pragma once

#include <string_view>

#include "chassis/table_rows.h"

namespace tarnwick_mcp {

// Writes one line: "tarnwick-mcp: {what}: {code} ({OS cause})". `what` names the table or the
// operation; nothing of the rows is written.
void report_store_failure(std::string_view what, const chassis::StoreError& error);

}  // namespace tarnwick_mcp
