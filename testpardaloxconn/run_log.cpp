#include "testpardaloxconn/run_log.h"

#include "platform/process.h"
#include "platform/process_logger.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

std::string findTempDir() {
  const std::optional<std::string> systemRoot = platform::GetEnv("SystemRoot");
  if (!systemRoot || systemRoot->empty()) return "c:\\windows\\temp";
  return *systemRoot + "\\temp";
}

Logger::~Logger() {
  if (consoleAndFile_) platform::processlog::SetOutput(platform::StandardError());
}

platform::Error Logger::Init() {
  auto [file, err] = platform::File::CreateTruncate(LogFile);
  FileHandle = std::move(file);
  if (err) return platform::Wrap("error opening log file", err);
  return {};
}

void Logger::Debug(const std::string& message) {
  if (!FileHandle) platform::processlog::Fatal("no open file handle for log file");
  if (!consoleAndFile_) {
    consoleAndFile_ = std::make_unique<platform::FanOutWriter>(
        std::vector<platform::Writer*>{&platform::StandardOutput(), FileHandle.get()});
  }
  platform::processlog::SetOutput(*consoleAndFile_);
  platform::processlog::Print("- " + message + "\n");
}

void Logger::Error(const std::string& message) {
  Debug(message);
  platform::processlog::Print("- For help, please send the log (" + LogFile + ") to the Pardalox Team at " +
                              std::string(supportEmail));
}

void Logger::Close() {
  if (FileHandle) (void)FileHandle->Close();
}

}  // namespace pardalox
