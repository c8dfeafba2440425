/*
 * Picks the log directory and sends each log line to the console and the file through one shared
 * fan-out writer, which Init must set up before Debug or Error is called.
 */
#include "testpardaloxconn/run_log.h"

#include "platform/process.h"
#include "platform/process_logger.h"
#include "platform/stamped_line.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

std::string findTempDir() {
  const std::optional<std::string> systemRoot = platform::GetEnv("SystemRoot");
  if (!systemRoot || systemRoot->empty()) return "c:\\windows\\temp";
  return *systemRoot + "\\temp";
}

platform::Error Logger::Init() {
  auto [file, err] = platform::File::CreateTruncate(LogFile);
  FileHandle = std::move(file);
  if (err) return platform::Error::Wrap("error opening log file", err);
  // The fan-out gets a plain pointer to the file that FileHandle owns, so replacing FileHandle
  // means rebuilding it.
  consoleAndFile_ = platform::FanOutWriter({&platform::StandardOutput(), FileHandle.get()});
  return {};
}

void Logger::Debug(const std::string& message) {
  if (!FileHandle) platform::processlog::Fatal("no open file handle for log file");
  platform::WriteStampedLine(consoleAndFile_, "- " + message + "\n");
}

void Logger::Error(const std::string& message) {
  // Going through Debug first also applies its file handle check to the help line below.
  Debug(message);
  platform::WriteStampedLine(consoleAndFile_, "- For help, please send the log (" + LogFile +
                                                  ") to the Pardalox Team at " + std::string(supportEmail));
}

void Logger::Close() {
  // Without a file there is nothing to close; a failed close is deliberately ignored.
  if (FileHandle) (void)FileHandle->Close();
}

}  // namespace pardalox
