#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HostPort {
  std::string host;  // a name, or an IP literal without brackets
  std::uint16_t port = 0;
};

// Splits a dial address, "host:port" or "[v6]:port", into its host and port;
// nothing when it is not such an address.
std::optional<HostPort> SplitHostPort(std::string_view address);

// True when host is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(std::string_view host);

}  // namespace platform
