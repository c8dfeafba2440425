#include "platform/stamped_line.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

namespace platform {

namespace {

// The prefix of a line written now.
std::string TimestampNow() {
#ifdef _WIN32
  // Not the C runtime's localtime_s, which takes its zone from TZ when that
  // is set (a Cygwin or MSYS2 shell sets it), and then the United States'
  // daylight saving dates for any zone.
  SYSTEMTIME local{};
  GetLocalTime(&local);
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%04u/%02u/%02u %02u:%02u:%02u ", local.wYear, local.wMonth,
                              local.wDay, local.wHour, local.wMinute, local.wSecond);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
#else
  return Timestamp(std::time(nullptr));
#endif
}

}  // namespace

#ifndef _WIN32
std::string Timestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}
#endif

std::timed_mutex& LineInProgress() {
  static std::timed_mutex lock;
  return lock;
}

void WriteStampedLine(Writer& destination, std::string_view text) {
  std::string line = TimestampNow();
  line += text;
  if (line.back() != '\n') line += '\n';
  const std::lock_guard<std::timed_mutex> writing(LineInProgress());
  (void)destination.Write(line);
}

}  // namespace platform
