#include "platform/os_error.h"

#include <string.h>

namespace platform {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); overloads pick
// whichever the C library declares.
[[maybe_unused]] std::string strerror_text(char* result, const char*) { return result; }
[[maybe_unused]] std::string strerror_text(int result, const char* buffer) {
  return result == 0 ? std::string(buffer) : std::string("unknown error");
}

}  // namespace

OsError last_os_error() { return os_error_from(errno); }

OsError os_error_from(int code) {
  if (code == 0) return OsError{0, "unknown failure"};
  char buffer[256] = {};
  return OsError{code, strerror_text(strerror_r(code, buffer, sizeof buffer), buffer)};
}

}  // namespace platform
