/*
 * Builds each stamped line whole before writing it.
 */
#include "platform/stamped_line.h"

namespace platform {

std::string Timestamp(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  char buffer[32];
  // Yields 20 characters for a four-digit year.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

void WriteStampedLine(Writer& destination, std::string_view text) {
  std::string line = Timestamp(std::time(nullptr));
  line += text;
  // The stamp makes line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  (void)destination.Write(line);
}

}  // namespace platform
