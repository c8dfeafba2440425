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
  // permission for everyone or truncating it to empty. The path is UTF-8.
  // On POSIX systems the mode is 0666, less the umask. On Windows it is opened
  // through the wide-character API: a new file is owned by the user and may be
  // read and written by every signed-in user (Authenticated Users); an
  // existing one is truncated only when it is a regular file with no other
  // hard link and no reparse point (which is never followed); other processes
  // may read it while it is open, but not write it. The error's text is the
  // system's.
  static std::pair<std::unique_ptr<File>, Error> CreateTruncate(const std::string& path);

  Error Write(std::string_view data) override;
  Error Close();

 private:
  int fd_;
};

}  // namespace platform
