/*
 * Formats a failed store operation through chassis::diagnostic and writes it to standard error,
 * prefixed with the server's name.
 */
#include "tarnwick-mcp/access/diagnostics.h"

#include <string>

#include "platform/standard_streams.h"

namespace tarnwick_mcp {

void report_store_failure(std::string_view what, const chassis::StoreError& error) {
  platform::write_standard_error("tarnwick-mcp: " + chassis::diagnostic(what, error) + "\n");
}

}  // namespace tarnwick_mcp
