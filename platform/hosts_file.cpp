/*
 * Finds out whether a name is listed in hosts file text, and loads that text from the system. The
 * search is a single pass over views into the caller's text: each line goes to a field reader,
 * whose first field must be an address before the others are compared with the name. Reading and
 * searching are separate, so the search works on text from anywhere.
 */
#include "platform/hosts_file.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace platform {

namespace {

// The carriage return counts as blank because the file is read in binary mode: with CRLF line ends
// it would otherwise stick to the last name.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The fields of one line, without its comment.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line.substr(0, line.find('#'))) {}

  // Returns the next run of non-blank characters, or an empty view once the line is used up, which
  // is how the caller knows to stop.
  std::string_view Next() {
    std::size_t start = 0;
    while (start < rest_.size() && IsBlank(rest_[start])) ++start;
    std::size_t end = start;
    while (end < rest_.size() && !IsBlank(rest_[end])) ++end;
    const std::string_view field = rest_.substr(start, end - start);
    rest_.remove_prefix(end);
    return field;
  }

 private:
  std::string_view rest_;
};

bool IsAddress(std::string_view field) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(field), ec);
  return !ec;
}

std::filesystem::path SystemHostsFile() {
#ifdef _WIN32
  // GetSystemDirectoryW: %SystemRoot%\System32 of the running system, not of
  // the environment; the size it asks for includes the terminating NUL.
  const UINT size = GetSystemDirectoryW(nullptr, 0);
  // An empty path tells ReadSystemHostsFile that there is nothing to open.
  if (size == 0) return {};
  std::vector<wchar_t> directory(size);
  const UINT length = GetSystemDirectoryW(directory.data(), size);
  if (length == 0 || length >= size) return {};
  return std::filesystem::path(std::wstring(directory.data(), length)) / L"drivers" / L"etc" / L"hosts";
#else
  return "/etc/hosts";
#endif
}

}  // namespace

bool HostsFileLists(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    Fields fields(text.substr(0, newline));
    // A last line without a newline uses up the whole text, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::string_view address = fields.Next();
    if (address.empty() || !IsAddress(address)) continue;
    for (std::string_view listed = fields.Next(); !listed.empty(); listed = fields.Next()) {
      if (SameName(listed, name)) return true;
    }
  }
  return false;
}

std::optional<std::string> ReadSystemHostsFile() {
  const std::filesystem::path path = SystemHostsFile();
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on text, not on in, so it yields an empty string rather than
  // nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace platform
