#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// Ends the process with the given status. Everything written so far went out
// unbuffered, so nothing is lost on the way.
[[noreturn]] void ExitProcess(int status);

// Blocks the calling thread for whole seconds.
void SleepSeconds(unsigned seconds);

// A write to a closed pipe or console must come back as a failed write rather
// than end the process (SIGPIPE on POSIX systems).
void IgnoreBrokenPipe();

// On Windows: Ctrl+C, Ctrl+Break and closing the console end the process with
// status 1 (Windows' own end, STATUS_CONTROL_C_EXIT, reads as success to a
// batch file's "if errorlevel 1"), between two lines, with every line
// written so far kept. Elsewhere nothing changes: a signal ends the process
// as a signal does.
void FailOnConsoleInterrupt();

// Opens each of the standard descriptors 0, 1 and 2 that the process was
// started without on the null device. Run before anything opens a file:
// otherwise that file takes the free number, and whatever is meant for the
// console lands in it too.
void OpenClosedStandardStreams();

}  // namespace platform
