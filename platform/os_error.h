// Errors of the operating system, as values.
//
// Every platform call that can fail returns std::expected<T, OsError>. The error keeps the
// errno value (so callers may tell "not found" from "locked") and a ready-made text for
// messages ("No such file or directory"). Nothing in this module throws.
#pragma once

#include <cerrno>
#include <string>

namespace platform {

struct OsError {
  int code = 0;         // errno value at the failing call; 0 for failures with no errno
  std::string message;  // strerror text, or a fixed text when code is 0

  bool not_found() const { return code == ENOENT; }
  bool already_exists() const { return code == EEXIST; }
  // The single-writer lock was held by another open file description.
  bool would_block() const { return code == EWOULDBLOCK || code == EAGAIN; }
};

// The error for the current errno, with the operation's name in front of the text
// ("open: No such file or directory" is not used; only the strerror text is kept so that
// callers can word their own messages).
OsError last_os_error();
OsError os_error_from(int code);

}  // namespace platform
