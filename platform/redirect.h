#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct RedirectTarget {
  boost::urls::url url;
  Error err;
};

// The URL a Location header value leads to from current: resolved as a
// URI reference (RFC 3986), scheme normalised, fragment dropped. A target
// whose host is neither a DNS name (IsDnsName) nor an IP literal, such as
// one with a NUL or a space encoded in it, is refused here, before it is
// ever looked up or named to a server.
RedirectTarget ResolveRedirect(const boost::urls::url_view& current, std::string_view location);

}  // namespace platform
