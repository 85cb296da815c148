// Flags that turn platform_test into a helper process (see platform_test_main.cc).
#pragma once

namespace platform::testing {

inline constexpr const char* kHoldWriterFlag = "--hold-writer";
inline constexpr const char* kReportSigpipeFlag = "--report-sigpipe";

}  // namespace platform::testing
