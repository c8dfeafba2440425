#include "platform/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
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

}  // namespace platform
