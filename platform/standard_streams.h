// The process's standard input and output as raw byte streams, without stdio buffering, so a
// session sees each line as soon as it arrives and each response leaves at once.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// Waits until at least one byte is available and reads what is there (at most out.size()
// bytes); 0 means the input has ended. Retries EINTR.
[[nodiscard]] std::expected<std::size_t, OsError> read_standard_input(std::span<char> out);
// Writes all bytes to standard output, retrying short writes and EINTR. A closed pipe is an
// error value (EPIPE) once SIGPIPE is ignored.
[[nodiscard]] std::expected<void, OsError> write_standard_output(std::string_view bytes);
// Writes all bytes to standard error; failures are ignored.
void write_standard_error(std::string_view bytes);

}  // namespace platform
