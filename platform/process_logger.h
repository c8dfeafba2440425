#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/writer.h"

namespace platform::processlog {

// The process-wide line logger. Each line is the local date and time
// ("2019/03/14 16:05:09 "), the text, and a line feed unless the text already
// ends with one. It writes to standard error until SetOutput points it
// elsewhere; the writer must outlive its use.
void SetOutput(Writer& destination);

// Writes one line, as one write to the destination. Write failures are ignored.
void Print(std::string_view text);

// Print, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

// The line prefix for the given moment, exposed for the tests of the format.
std::string Timestamp(std::time_t when);

}  // namespace platform::processlog
