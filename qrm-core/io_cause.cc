/*
 * Remembers, per thread, the OS error behind the last Code::kIo that io_failure produced, until
 * callers read or clear it.
 */
#include "qrm-core/io_cause.h"

#include <utility>

namespace qrm {
namespace {

thread_local std::optional<platform::OsError> t_cause;

}  // namespace

std::optional<platform::OsError> last_io_cause() { return t_cause; }

void clear_io_cause() { t_cause.reset(); }

Code io_failure(platform::OsError cause) {
  t_cause = std::move(cause);
  return Code::kIo;
}

}  // namespace qrm
