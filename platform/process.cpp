#include "platform/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/stamped_line.h"
#include "platform/wide_text.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace platform {

std::optional<std::string> GetEnv(const std::string& name) {
#ifdef _WIN32
  // Read through the wide-character API and hand the value on as UTF-8, so a
  // Windows directory whose name is not ASCII survives.
  const std::wstring wideName = Utf8ToWide(name);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
  return WideToUtf8(value);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

void ExitProcess(int status) { std::exit(status); }

void SleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void IgnoreBrokenPipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

#ifdef _WIN32
namespace {

// Runs on a thread of its own, which Windows starts for the event.
BOOL WINAPI EndOnInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // Not in the middle of a line, unless its write has hung.
  (void)LineInProgress().try_lock_for(std::chrono::seconds(1));
  // Every line went out unbuffered, so ending here loses none. TerminateProcess
  // rather than ExitProcess: a name lookup still blocked on a thread of its
  // own may hold a lock that the DLLs' detach would wait for.
  TerminateProcess(GetCurrentProcess(), 1);
  return TRUE;
}

}  // namespace
#endif

void FailOnConsoleInterrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(EndOnInterrupt, TRUE);
#endif
}

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
#ifdef _WIN32
    // The C runtime keeps descriptors 0-2 even for missing standard handles,
    // with -2 (or -1) in place of the handle; a handle may also be stale.
    const intptr_t handle = _get_osfhandle(fd);
    const bool usable =
        handle != -1 && handle != -2 &&
        (GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR);
    if (usable) continue;
    const int null = _open("NUL", _O_RDWR | _O_BINARY);
    if (null >= 0 && null != fd) {
      _dup2(null, fd);
      _close(null);
    }
#else
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
#endif
  }
}

}  // namespace platform
