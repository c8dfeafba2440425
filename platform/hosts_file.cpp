#include "platform/hosts_file.h"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/error_code.hpp>
#include <cwchar>
#include <fstream>
#include <locale>
#include <utility>

#include "platform/host_port.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#endif

namespace platform {

namespace {

// The longest address a hosts line may hold, with room to spare: an IPv6
// literal is at most 45 characters.
constexpr std::size_t kAddressLength = 64;

// What a byte of a hosts file is to its reader.
enum class Kind : unsigned char { Text, Blank, LineEnd, Comment };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  kinds[' '] = kinds['\t'] = kinds['\r'] = Kind::Blank;
  kinds['\n'] = Kind::LineEnd;
  kinds['#'] = Kind::Comment;
  return kinds;
}();

// An address as glibc's files module takes it: an IP literal, never one with
// an IPv6 scope (inet_pton refuses those).
bool ParseAddress(std::string_view field, boost::asio::ip::address& address) {
  if (field.find('%') != std::string_view::npos || !IsIpLiteral(field)) return false;
  boost::system::error_code ec;
  address = boost::asio::ip::make_address(std::string(field), ec);
  return !ec;
}

#ifdef _WIN32
// The folder that DataBasePath names, expanded; empty when it cannot be read.
std::filesystem::path DataBasePath() {
  const wchar_t* const key = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  const wchar_t* const value = L"DataBasePath";
  // RRF_RT_REG_EXPAND_SZ without RRF_NOEXPAND: RegGetValueW expands the
  // variables of a REG_EXPAND_SZ value itself. The size it reports is in bytes
  // and includes the terminating NUL.
  const DWORD types = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, types, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  // A value that grew between the two calls is read again with the new size.
  for (int tries = 0; tries < 3; ++tries) {
    std::wstring folder(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, types, nullptr, folder.data(), &got);
    if (status == ERROR_MORE_DATA) {
      bytes = got;
      continue;
    }
    if (status != ERROR_SUCCESS) return {};
    folder.resize(wcsnlen(folder.c_str(), folder.size()));
    return folder;
  }
  return {};
}

// %SystemRoot%\System32\drivers\etc of the running system, not of the
// environment.
std::filesystem::path DefaultDataBasePath() {
  // The size GetSystemDirectoryW asks for includes the terminating NUL.
  const UINT size = GetSystemDirectoryW(nullptr, 0);
  if (size == 0) return {};
  std::wstring directory(size, L'\0');
  const UINT length = GetSystemDirectoryW(directory.data(), size);
  if (length == 0 || length >= size) return {};
  directory.resize(length);
  return std::filesystem::path(directory) / L"drivers" / L"etc";
}
#endif

std::string DisplayName(const std::filesystem::path& path) {
#ifdef _WIN32
  return WideToUtf8(path.native());
#else
  return path.string();
#endif
}

}  // namespace

bool HostsListing::Lists(const boost::asio::ip::address& a) const {
  return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
}

HostsFileScanner::HostsFileScanner(std::string name)
    : name_(std::move(name)), keep_(std::max(name_.size(), kAddressLength)) {
  field_.reserve(keep_);
}

void HostsFileScanner::Feed(std::string_view piece) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p != end) {
    if (inComment_) {
      p = std::find(p, end, '\n');
      if (p == end) return;
    }
    const char* const start = p;
    while (p != end && kKinds[static_cast<unsigned char>(*p)] == Kind::Text) ++p;
    if (p == end) {
      // The field may go on in the next piece.
      Append(std::string_view(start, static_cast<std::size_t>(p - start)));
      return;
    }
    if (field_.empty() && !fieldTooLong_) {
      // The whole field lies in this piece: no copy.
      TakeField(std::string_view(start, static_cast<std::size_t>(p - start)), false);
    } else {
      Append(std::string_view(start, static_cast<std::size_t>(p - start)));
      EndField();
    }
    const Kind kind = kKinds[static_cast<unsigned char>(*p++)];
    if (kind == Kind::LineEnd) {
      EndLine();
    } else if (kind == Kind::Comment) {
      inComment_ = true;
    }
  }
}

std::vector<boost::asio::ip::address> HostsFileScanner::Finish() {
  EndField();
  EndLine();
  return std::move(addresses_);
}

void HostsFileScanner::Append(std::string_view text) {
  const std::size_t room = keep_ - std::min(keep_, field_.size());
  field_.append(text.substr(0, room));
  if (text.size() > room) fieldTooLong_ = true;
}

void HostsFileScanner::EndField() {
  TakeField(field_, fieldTooLong_);
  field_.clear();
  fieldTooLong_ = false;
}

void HostsFileScanner::TakeField(std::string_view field, bool tooLong) {
  if (field.empty() && !tooLong) return;
  if (fieldsInLine_++ == 0) {
    address_.assign(field);
    addressTooLong_ = tooLong;
  } else if (!nameMatched_ && !tooLong && field.size() == name_.size() && !name_.empty() &&
             boost::algorithm::iequals(field, name_, std::locale::classic())) {
    nameMatched_ = true;
  }
}

void HostsFileScanner::EndLine() {
  boost::asio::ip::address address;
  if (nameMatched_ && !addressTooLong_ && ParseAddress(address_, address)) addresses_.push_back(address);
  fieldsInLine_ = 0;
  nameMatched_ = false;
  inComment_ = false;
  addressTooLong_ = false;
}

std::filesystem::path SystemHostsFile() {
#ifdef _WIN32
  std::filesystem::path folder = DataBasePath();
  if (folder.empty()) folder = DefaultDataBasePath();
  if (folder.empty()) return {};
  return folder / L"hosts";
#else
  return "/etc/hosts";
#endif
}

std::optional<HostsListing> ReadSystemHostsFile(const std::string& name, const std::function<bool()>& wanted) {
  HostsListing listing;
  const std::filesystem::path path = SystemHostsFile();
  if (path.empty()) return listing;
  listing.file = DisplayName(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return listing;
  HostsFileScanner scanner(name);
  std::array<char, 64 * 1024> piece{};
  while (in && wanted()) {
    in.read(piece.data(), piece.size());
    scanner.Feed(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return listing;
  if (!in.eof()) return std::nullopt;
  listing.addresses = scanner.Finish();
  return listing;
}

}  // namespace platform
