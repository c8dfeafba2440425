// Set-Cookie values from the input, taken for one of a few URLs, then the
// Cookie header for that URL, for another on the same site and for URLs of
// other sites. Input: one byte that picks the URL, then Set-Cookie values
// separated by newlines.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cookie_jar.h"

namespace {

struct Site {
  const char* setAt;
  const char* sameSite;
  // URLs that share at most a public suffix (or nothing) with setAt: no
  // cookie set at setAt may ever be sent to them.
  std::vector<const char*> otherSites;
};

const std::vector<Site>& Sites() {
  static const std::vector<Site> sites = {
      {"https://www.example.com/app/page",
       "https://api.example.com/app/x",
       {"https://example.org/", "https://wwwexample.com/", "https://com/", "https://www.example.com.evil.net/"}},
      {"https://a.example.co.uk/",
       "https://b.a.example.co.uk/",
       {"https://b.other.co.uk/", "https://co.uk/", "https://uk/"}},
      {"https://mine.github.io/repo/", "https://mine.github.io/", {"https://theirs.github.io/", "https://github.io/"}},
      {"https://127.0.0.1:8443/dir/",
       "https://127.0.0.1/",
       {"https://127.0.0.2/", "https://0.0.1/", "https://1.0.0.1/"}},
      {"http://plain.example.net/", "https://plain.example.net/", {"https://example.com/", "https://net/"}},
  };
  return sites;
}

boost::urls::url Url(const char* text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

void Require(bool condition) {
  if (!condition) std::abort();
}

// Every pair of a header came from one of the Set-Cookie values: its name
// and its value both stand in that value.
void CheckHeader(const std::string& header, const std::vector<std::string>& values) {
  if (header.empty()) return;
  std::size_t pairs = 0;
  std::string_view rest(header);
  while (true) {
    const auto end = rest.find("; ");
    const std::string_view pair = rest.substr(0, end);
    const auto eq = pair.find('=');
    Require(eq != std::string_view::npos && eq > 0);
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    bool found = false;
    for (const std::string& v : values) {
      if (v.find(name) != std::string::npos && v.find(value) != std::string::npos) {
        found = true;
        break;
      }
    }
    Require(found);
    ++pairs;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  Require(pairs <= platform::CookieJar::kMaxCookies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Site& site = Sites()[data[0] % Sites().size()];
  std::vector<std::string> values;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    values.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }

  platform::CookieJar jar;
  // A fixed clock keeps runs repeatable: 2024-01-01T00:00:00Z.
  jar.SetClockForTesting(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)));
  jar.SetCookies(Url(site.setAt), values);

  CheckHeader(jar.CookieHeader(Url(site.setAt)), values);
  CheckHeader(jar.CookieHeader(Url(site.sameSite)), values);
  for (const char* other : site.otherSites) Require(jar.CookieHeader(Url(other)).empty());
  return 0;
}
