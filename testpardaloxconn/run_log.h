#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/writer.h"

namespace pardalox {

// The directory for the run log: the temp folder under %SystemRoot%, or
// "c:\windows\temp" when SystemRoot is not set or empty. The value is used as
// it stands.
std::string findTempDir();

// The run log: every message goes, timestamped, to standard output and then
// to the log file, which is what the user sends to support.
struct Logger {
  std::string LogFile;                         // full path of the log file
  std::unique_ptr<platform::File> FileHandle;  // set by Init

  // Creates or truncates LogFile.
  platform::Error Init();

  // Writes "- " and message as one line, always followed by a line break of
  // its own (a message that ends in one is followed by an empty line).
  void Debug(const std::string& message);

  // Debug(message), then the line that asks the user to send the log.
  void Error(const std::string& message);

  void Close();

 private:
  // The two outputs of every line: the console, then the file.
  platform::FanOutWriter consoleAndFile_;
};

}  // namespace pardalox
