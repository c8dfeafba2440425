#include "platform/fd_io.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <optional>

#include "platform/wide_text.h"
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32
namespace {

// A console shows UTF-16 text: the bytes of a UTF-8 line written as they are
// would come out in the console's code page. Nothing when fd is no console.
std::optional<Error> WriteConsoleUtf8(int fd, std::string_view data) {
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return std::nullopt;
  const std::wstring text = Utf8ToWide(data);
  std::wstring_view rest(text);
  while (!rest.empty()) {
    // Bounded writes, never splitting a surrogate pair.
    DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
    if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(console, rest.data(), chunk, &written, nullptr) || written == 0) {
      return Error::New("write: console error " + std::to_string(GetLastError()));
    }
    rest.remove_prefix(written);
  }
  return Error();
}

}  // namespace
#endif

void SetBinaryMode([[maybe_unused]] int fd) {
#ifdef _WIN32
  _setmode(fd, _O_BINARY);
#endif
}

Error WriteAll(int fd, std::string_view data) {
#ifdef _WIN32
  if (std::optional<Error> err = WriteConsoleUtf8(fd, data)) return *err;
#endif
  while (!data.empty()) {
#ifdef _WIN32
    const unsigned chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned>(data.size());
    const int written = _write(fd, data.data(), chunk);
#else
    const ssize_t written = ::write(fd, data.data(), data.size());
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + std::generic_category().message(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform
