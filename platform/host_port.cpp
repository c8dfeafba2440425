#include "platform/host_port.h"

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
  if (out.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

bool IsIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace platform
