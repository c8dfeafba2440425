#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/writer.h"

namespace platform {

// Writes text to destination as one line, in one write: the local date and
// time ("2019/03/14 16:05:09 "), the text, and a line feed unless the text
// already ends with one. A failed write is ignored.
void WriteStampedLine(Writer& destination, std::string_view text);

// The line prefix for the given moment.
std::string Timestamp(std::time_t when);

}  // namespace platform
