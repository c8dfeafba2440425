#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the hosts file says of one name.
struct HostsListing {
  // The file, as an error text names it (UTF-8).
  std::string file;
  // The addresses of the lines that list the name, in the file's order.
  std::vector<boost::asio::ip::address> addresses;

  bool Lists() const { return !addresses.empty(); }
  bool Lists(const boost::asio::ip::address& a) const;
};

// Reads the text of a hosts file, in pieces of any size, for one name, as
// glibc's files module reads it: a line "address name [aliases...]" lists
// every name after its address, matched without regard to ASCII case; "#"
// starts a comment that runs to the end of the line; fields are separated by
// spaces, tabs and CRs; a line whose address is no IPv4 or IPv6 literal, or
// an IPv6 one with a scope ("fe80::1%eth0"), lists nothing. The names are
// compared before the address is parsed, and no field is kept beyond the
// length that could still match, so a line of any length costs no memory.
class HostsFileScanner {
 public:
  explicit HostsFileScanner(std::string name);

  void Feed(std::string_view piece);

  // Ends the text (a last line without a line feed counts) and returns the
  // addresses listed for the name.
  std::vector<boost::asio::ip::address> Finish();

 private:
  void Append(std::string_view text);
  void EndField();
  void TakeField(std::string_view field, bool tooLong);
  void EndLine();

  std::string name_;
  std::size_t keep_;   // the longest field worth keeping
  std::string field_;  // the field being read, up to keep_ characters
  bool fieldTooLong_ = false;
  std::string address_;  // the line's first field
  bool addressTooLong_ = false;
  int fieldsInLine_ = 0;
  bool nameMatched_ = false;
  bool inComment_ = false;
  std::vector<boost::asio::ip::address> addresses_;
};

// The hosts file of this system: /etc/hosts; on Windows the file hosts in the
// folder that HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters
// DataBasePath names (its variables expanded), or in
// %SystemRoot%\System32\drivers\etc (the system directory that Windows
// reports) when that value is missing or unreadable.
std::filesystem::path SystemHostsFile();

// What the system's hosts file lists for name, read in pieces; a file that
// cannot be opened or read lists nothing. Between pieces it asks wanted(),
// and gives up, returning nothing, once nobody wants the answer any more. It
// blocks as long as the file does (a FIFO without a writer, a hung network
// drive): call it where blocking is allowed.
std::optional<HostsListing> ReadSystemHostsFile(const std::string& name, const std::function<bool()>& wanted);

}  // namespace platform
