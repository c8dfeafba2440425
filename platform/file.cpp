#include "platform/file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/fd_io.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <vector>

#include "platform/system_error_text.h"
#include "platform/wide_text.h"
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32
namespace {

// Windows' own text for a system error code, with its number.
std::string CodeText(DWORD code) {
  return SystemErrorText(boost::system::error_code(static_cast<int>(code), boost::system::system_category()));
}

Error OpenError(const std::string& path, const std::string& cause) { return Error::New("open " + path + ": " + cause); }

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The security of a new log: owned by the user this process runs as (not by
// Administrators, as an elevated process's files are by default), with read
// and write access for every signed-in user, so that a later run of any user,
// elevated or not, can truncate it. What the folder passes on to its new
// files is added by the system.
std::pair<std::unique_ptr<void, LocalFreer>, DWORD> NewLogSecurity() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {nullptr, GetLastError()};
  const OwnedHandle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return {nullptr, GetLastError()};
  }
  wchar_t* rawSid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &rawSid)) {
    return {nullptr, GetLastError()};
  }
  const std::unique_ptr<void, LocalFreer> sid(rawSid);
  // FR and FW: FILE_GENERIC_READ and FILE_GENERIC_WRITE; AU: Authenticated Users.
  const std::wstring sddl = L"O:" + std::wstring(rawSid) + L"D:(A;;FRFW;;;AU)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return {nullptr, GetLastError()};
  }
  return {std::unique_ptr<void, LocalFreer>(descriptor), ERROR_SUCCESS};
}

// Why an existing file at the log's name is not truncated, or nothing. The
// folder is one that every user may write to: whatever stands at the name may
// have been put there by another user, and a privileged run must not empty
// a file that a link of theirs leads to.
std::optional<std::string> RefusalOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return CodeText(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return "it is a link (a reparse point), not a file of its own";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK) {
    return "it is not a regular file";
  }
  if (info.nNumberOfLinks != 1) return "the file has other hard links";
  return std::nullopt;
}

// Opens the log for reading and writing, other processes allowed to read it
// but not to write: a second run at the same time fails to open it rather
// than write over this run's lines. A reparse point at the name is opened
// itself, never followed.
std::pair<OwnedHandle, Error> OpenLog(const std::string& path) {
  const std::wstring name = Utf8ToWide(path);
  auto [security, securityError] = NewLogSecurity();
  if (!security) return {nullptr, OpenError(path, CodeText(securityError))};
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  // A file that goes away between the two opens is made anew; one that keeps
  // coming and going is given up on.
  for (int round = 0; round < 3; ++round) {
    HANDLE created = CreateFileW(name.c_str(), kAccess, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created != INVALID_HANDLE_VALUE) return {OwnedHandle(created), Error()};
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;

    HANDLE existing = CreateFileW(name.c_str(), kAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) continue;
      return {nullptr, OpenError(path, CodeText(code))};
    }
    OwnedHandle file(existing);
    if (const std::optional<std::string> refusal = RefusalOf(file.get())) return {nullptr, OpenError(path, *refusal)};
    if (!SetEndOfFile(file.get())) return {nullptr, OpenError(path, CodeText(GetLastError()))};
    return {std::move(file), Error()};
  }
  return {nullptr, OpenError(path, CodeText(GetLastError()))};
}

}  // namespace
#endif

std::pair<std::unique_ptr<File>, Error> File::CreateTruncate(const std::string& path) {
#ifdef _WIN32
  auto [handle, err] = OpenLog(path);
  if (err) return {nullptr, err};
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_BINARY);
  if (fd < 0) return {nullptr, OpenError(path, std::generic_category().message(errno))};
  (void)handle.release();  // the descriptor owns it now
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return {nullptr, Error::New("open " + path + ": " + std::generic_category().message(errno))};
  }
#endif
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
