/*
 * Creates or empties a file and writes to it through a raw descriptor that one object owns, with
 * -1 marking it as closed.
 */
#include "platform/file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/fd_io.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#include "platform/wide_text.h"
#else
#include <unistd.h>
#endif

namespace platform {

std::pair<std::unique_ptr<File>, Error> File::CreateTruncate(const std::string& path) {
#ifdef _WIN32
  const int fd = _wopen(Utf8ToWide(path).c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
  if (fd < 0) {
    return {nullptr, Error::New("open " + path + ": " + std::generic_category().message(errno))};
  }
  return {std::make_unique<File>(fd), Error()};
}

// A failure to close is lost here, so a caller who needs to know of it calls Close first.
File::~File() { (void)Close(); }

Error File::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write: file already closed");
  return WriteAll(fd_, data);
}

Error File::Close() {
  if (fd_ < 0) return {};
#ifdef _WIN32
  const int rc = _close(fd_);
#else
  const int rc = ::close(fd_);
#endif
  // Cleared even when closing failed, so that the destructor does not close a number the system
  // may have given out again.
  fd_ = -1;
  if (rc != 0) return Error::New("close: " + std::generic_category().message(errno));
  return {};
}

}  // namespace platform
