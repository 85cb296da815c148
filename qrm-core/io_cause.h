// The operating system's cause behind the store's QRM_E_IO, kept for diagnostics.
//
// Every place where the store turns a platform::OsError into Code::kIo goes through
// io_failure, which remembers the error for the calling thread. A caller that wants the cause
// of a QRM_E_IO clears it before the store call and reads it right after the call returned the
// code. A QRM_E_IO with no OS failure of its own behind it (a writer broken by an earlier
// failure, a file shorter than its own header says, a name already taken) leaves what it finds:
// the cause of the failure that broke the writer, or nothing after a clear.
//
// Thread-local: a failure met on another thread (the writer's background flush included, whose
// failure is recorded when the writer collects it) is seen only where it is collected.
#pragma once

#include <optional>

#include "platform/os_error.h"
#include "qrm-core/codes.h"

namespace qrm {

// The OS failure behind the last QRM_E_IO a store call returned on this thread, if one was met
// since the last clear_io_cause().
[[nodiscard]] std::optional<platform::OsError> last_io_cause();
void clear_io_cause();

// Store-internal: remembers the cause for this thread and returns Code::kIo.
[[nodiscard]] Code io_failure(platform::OsError cause);

}  // namespace qrm
