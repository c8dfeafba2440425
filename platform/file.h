#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/writer.h"

namespace platform {

// An open file, closed when the object goes away (or by Close).
class File final : public Writer {
 public:
  // Takes ownership of an open descriptor.
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Opens path for reading and writing, creating it with read and write
  // permission for everyone (0666, less the umask) or truncating it to empty.
  // The path is UTF-8; on Windows it is opened through the wide-character API.
  static std::pair<std::unique_ptr<File>, Error> CreateTruncate(const std::string& path);

  Error Write(std::string_view data) override;
  Error Close();

 private:
  int fd_;
};

}  // namespace platform
