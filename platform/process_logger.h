#pragma once

#include <string_view>

namespace platform::processlog {

// The process logger: timestamped lines on standard error, for what must be
// said before the run log exists.
void Print(std::string_view text);

// Print, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace platform::processlog
