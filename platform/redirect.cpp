#include "platform/redirect.h"

#include <boost/url/parse.hpp>
#include <string>

namespace platform {

RedirectTarget ResolveRedirect(const boost::urls::url_view& current, std::string_view location) {
  RedirectTarget target;
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) {
    target.err = Error::New("failed to parse Location header \"" + std::string(location) + "\"");
    return target;
  }
  auto resolved = boost::urls::resolve(current, *reference, target.url);
  if (!resolved) {
    target.err = Error::New("failed to resolve Location header \"" + std::string(location) + "\"");
    return target;
  }
  target.url.normalize_scheme();
  target.url.remove_fragment();
  return target;
}

}  // namespace platform
