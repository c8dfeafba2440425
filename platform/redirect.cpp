#include "platform/redirect.h"

#include <boost/url/parse.hpp>
#include <string>

#include "platform/host_port.h"

namespace platform {

RedirectTarget ResolveRedirect(const boost::urls::url_view& current, std::string_view location) {
  RedirectTarget target;
  const auto reference = boost::urls::parse_uri_reference(location);
  // After an authority a path is empty or starts with "/" (RFC 3986,
  // path-abempty). Boost.URL 1.81 reads a host that begins like an IPv4
  // address ("127.0.0.1.evil.test") as that address, and the rest as a path
  // that breaks this rule; such a reading is refused, not dialled.
  const bool misread = reference && reference->has_authority() && !reference->encoded_path().empty() &&
                       !reference->encoded_path().starts_with('/');
  if (!reference || misread) {
    target.err = Error::New("failed to parse Location header \"" + std::string(location) + "\"");
    return target;
  }
  auto resolved = boost::urls::resolve(current, *reference, target.url);
  // Boost.URL 1.81 can resolve a reference such as "https:.///evil.test/" to
  // a URL without an authority whose path starts with "//": written out, it
  // reads as one whose host is "evil.test". Such a target is refused.
  const bool ambiguous = resolved && !target.url.has_authority() && target.url.encoded_path().starts_with("//");
  if (!resolved || ambiguous) {
    target.err = Error::New("failed to resolve Location header \"" + std::string(location) + "\"");
    return target;
  }
  target.url.normalize_scheme();
  target.url.remove_fragment();
  // The host as it will be dialled: percent-decoded, so a "%00" in it is a
  // NUL that would cut the name short in the resolver and in SNI. An IPvFuture
  // literal ("[v1.x]") is no address this client can dial. (A target without
  // a host is the client's to refuse.)
  bool usable = true;
  switch (target.url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::none:
      break;
    case boost::urls::host_type::name:
      usable = target.url.host_address().empty() || IsDnsName(target.url.host_address());
      break;
    case boost::urls::host_type::ipvfuture:
      usable = false;
      break;
  }
  if (!usable) {
    target.err = Error::New("failed to parse Location header \"" + std::string(location) + "\": invalid host \"" +
                            std::string(target.url.encoded_host_address()) + "\"");
    target.url = boost::urls::url();
  }
  return target;
}

}  // namespace platform
