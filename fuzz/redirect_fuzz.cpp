// A Location value from the input resolved against one of a few request
// URLs. Input: one byte that picks the base URL, then the Location value.
// A resolved target must be an absolute URI again, in lower-case scheme and
// without a fragment, whose host, if it has one, is an IP literal or a DNS
// name.

#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host_port.h"
#include "platform/redirect.h"

namespace {

constexpr const char* kBases[] = {
    "https://connect.pardalox.com",
    "https://connect.pardalox.com/",
    "https://127.0.0.1:8443/a/b/c?x=1#top",
    "https://[::1]:443/a/./b/../c/",
    "https://user:pw@host.example/p%20q/r;s?t",
    "HTTPS://Upper.Example/Dir/File",
};

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kBaseCount = sizeof(kBases) / sizeof(kBases[0]);
  const auto base = boost::urls::parse_uri(kBases[data[0] % kBaseCount]);
  Require(base.has_value());
  const std::string_view location(reinterpret_cast<const char*>(data + 1), size - 1);

  const platform::RedirectTarget target = platform::ResolveRedirect(*base, location);
  if (target.err) return 0;
  const auto again = boost::urls::parse_uri(target.url.buffer());
  Require(again.has_value());
  Require(!again->has_fragment());
  for (const char c : again->scheme()) Require(!(c >= 'A' && c <= 'Z'));
  const std::string host = again->host_address();
  switch (again->host_type()) {
    case boost::urls::host_type::name:
      Require(host.empty() || platform::IsDnsName(host));
      break;
    case boost::urls::host_type::ipvfuture:
      Require(false);
      break;
    default:
      break;
  }
  return 0;
}
