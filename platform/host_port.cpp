/*
 * Takes a dial address apart and tells DNS names from IP literals. The functions share no state
 * and can be called in any order. Refused input shows in the return value, as nullopt or false.
 */
#include "platform/host_port.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/authority_view.hpp>
#include <charconv>

namespace platform {

std::optional<HostPort> SplitHostPort(std::string_view address) {
  const auto authority = boost::urls::parse_authority(address);
  if (!authority || authority->has_userinfo() || !authority->has_port()) return std::nullopt;
  HostPort out;
  out.host = authority->host_address();
  const std::string_view port = authority->port();
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The whole port must be read and fit 16 bits: "65535" passes, "65536" is out of range, and
  // "host:" has an empty port.
  if (out.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

bool IsDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label comes from a leading dot, a doubled one ("a..b") or one at the end.
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHexDigit = [&isDigit](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const bool decimal = std::all_of(last.begin(), last.end(), isDigit);
  // A bare "0x" counts as hex too, since all_of is true for an empty range.
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::all_of(last.begin() + 2, last.end(), isHexDigit);
  return !decimal && !hex;
}

bool IsIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace platform
