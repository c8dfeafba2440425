#pragma once

#include <chrono>
#include <cstdint>
#include <vector>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Where the child's standard output goes.
enum class StdoutMode {
  Captured,    // a file the result reads back
  DevFull,     // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reading end is already closed: EPIPE (and SIGPIPE)
};

struct ProcessOptions {
  std::string cwd;
  // Environment changes over the parent's: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  StdoutMode stdoutMode = StdoutMode::Captured;
  std::chrono::seconds timeout{150};
};

struct ProcessResult {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;  // killed at the timeout
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs program (no arguments) as a user would start it, and waits for it.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

}  // namespace testsupport

namespace testsupport {

// A program left running in the background (a peer such as openssl
// s_server); terminated and reaped when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // Waits until something accepts TCP connections on 127.0.0.1:port.
  bool WaitForPort(std::uint16_t port, std::chrono::seconds timeout) const;

 private:
  int pid_ = -1;
};

}  // namespace testsupport
