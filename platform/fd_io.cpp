#include "platform/fd_io.h"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace platform {

int StandardOutputFd() {
#ifdef _WIN32
  static const bool binary = (_setmode(1, _O_BINARY), true);
  (void)binary;
#endif
  return 1;
}

int StandardErrorFd() {
#ifdef _WIN32
  static const bool binary = (_setmode(2, _O_BINARY), true);
  (void)binary;
#endif
  return 2;
}

std::string ErrnoText(int errnum) {
#ifdef _WIN32
  char buffer[256] = {};
  strerror_s(buffer, sizeof buffer, errnum);
  return buffer;
#else
  // The GNU strerror_r returns the text; the XSI one fills the buffer.
  char buffer[256] = {};
  auto result = strerror_r(errnum, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    return buffer;
  }
#endif
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    const unsigned chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned>(data.size());
    const int written = _write(fd, data.data(), chunk);
#else
    const ssize_t written = ::write(fd, data.data(), data.size());
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform
