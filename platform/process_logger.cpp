#include "platform/process_logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/process.h"

namespace platform::processlog {

namespace {

std::mutex& DestinationMutex() {
  static std::mutex m;
  return m;
}

Writer*& Destination() {
  static Writer* destination = &StandardError();
  return destination;
}

}  // namespace

std::string Timestamp(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

void SetOutput(Writer& destination) {
  std::lock_guard lock(DestinationMutex());
  Destination() = &destination;
}

void Print(std::string_view text) {
  std::string line = Timestamp(std::time(nullptr));
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(DestinationMutex());
  (void)Destination()->Write(line);
}

void Fatal(std::string_view text) {
  Print(text);
  ExitProcess(1);
}

}  // namespace platform::processlog
