#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// What one of the child's standard descriptors is when it starts.
enum class Stream {
  Captured,    // a file the result reads back (standard input: the null device)
  Closed,      // not open at all
  DevFull,     // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reading end is already closed: EPIPE (and SIGPIPE)
  Terminal,    // a pseudo-terminal, 400 columns wide, that is the child's
               // controlling terminal; what it shows is the result's terminal
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program's own name
  std::string cwd;
  // Environment changes over the parent's: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  Stream in = Stream::Captured;
  Stream out = Stream::Captured;
  Stream err = Stream::Captured;
  std::chrono::seconds timeout{150};
};

struct ProcessResult {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;  // killed at the timeout
  std::string out;        // what went to a captured standard output
  std::string err;        // what went to a captured standard error
  std::string terminal;   // the bytes the pseudo-terminal passed on, as sent
  std::chrono::milliseconds elapsed{0};
};

// Runs program (looked up in PATH unless it holds a slash) as a user would
// start it, and waits for it. It starts with no other descriptors open and
// with the default signal dispositions.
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
