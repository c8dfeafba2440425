/*
 * Stamps messages onto standard error; the fatal path prints first, because ExitProcess does not
 * return.
 */
#include "platform/process_logger.h"

#include "platform/process.h"
#include "platform/stamped_line.h"

namespace platform::processlog {

void Print(std::string_view text) { WriteStampedLine(StandardError(), text); }

void Fatal(std::string_view text) {
  Print(text);
  ExitProcess(1);
}

}  // namespace platform::processlog
