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

// True when host can be looked up and named in SNI as a DNS name: labels of
// 1 to 63 ASCII letters, digits, hyphens and underscores (which resolvers and
// browsers accept), separated by single dots, 253 characters at most, with
// no dot at the end, and a last label that is not a number (decimal, or hex
// after "0x"): the resolver reads such a name as an IPv4 address in an old
// notation ("127.1", "0x7f.1"), as browsers do. Internationalised names must
// come in their ASCII form ("xn--...").
bool IsDnsName(std::string_view host);

}  // namespace platform
