#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/writer.h"

namespace platform {

// Writes text to destination as one line, in one write: the local date and
// time ("2019/03/14 16:05:09 "), the text, and a line feed unless the text
// already ends with one. A failed write is ignored. The local time is the
// system's: on Windows that of Windows' own time zone, whatever TZ says.
void WriteStampedLine(Writer& destination, std::string_view text);

// Held while WriteStampedLine writes a line: whatever ends the process from
// another thread takes it first, so that the last line is not cut short.
std::timed_mutex& LineInProgress();

#ifndef _WIN32
// The line prefix for the given moment, in the time zone that TZ names (or
// the system's).
std::string Timestamp(std::time_t when);
#endif

}  // namespace platform
