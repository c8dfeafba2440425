/*
 * Checks which cookies a cookie jar sends back to a URL after it has taken in Set-Cookie values
 * from earlier responses. The first test runs a table of cases: each feeds its steps to a new jar,
 * then compares the Cookie header for several URLs with the exact text expected. The other two
 * tests drive the jar directly, one with a clock it sets itself, the other with more cookies than
 * the jar may hold.
 */
#include "platform/cookie_jar.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Copies the parsed view into a url that owns its characters, so the result outlives text. The
// parse result is dereferenced unchecked, so text must be a valid absolute URI.
boost::urls::url Url(const std::string& text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

struct Step {
  std::string setAt;                   // URL of the response that sets
  std::vector<std::string> setCookie;  // its Set-Cookie values
};
struct Expect {
  std::string url;
  // The whole header, order included; empty when no cookie may be sent.
  std::string cookieHeader;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expect> expects;
};

TEST(CookieJar, AppliesDomainPathExpiryAndThePublicSuffixList) {
  // In the path case, long=2 is set second but sent first, because /app is longer than /. The URL
  // /apple gets only short=1: it begins with the same letters but is not below /app. The address
  // case also shows that ports do not separate cookies: those set at 8443 are sent to 9443.
  const std::vector<Case> cases = {
      {"host-only cookie stays with its host",
       {{"https://a.example.com/", {"id=1"}}},
       {{"https://a.example.com/x", "id=1"}, {"https://b.example.com/", ""}, {"https://example.com/", ""}}},
      {"domain cookie reaches the subdomains",
       {{"https://a.example.com/", {"id=1; Domain=.Example.COM"}}},
       {{"https://b.example.com/", "id=1"}, {"https://example.com/", "id=1"}, {"https://badexample.com/", ""}}},
      {"a public suffix is refused as domain",
       {{"https://a.example.co.uk/", {"id=1; Domain=co.uk"}}},
       {{"https://a.example.co.uk/", ""}, {"https://other.co.uk/", ""}}},
      {"a private suffix of the list is refused too",
       {{"https://mine.github.io/", {"id=1; Domain=github.io"}}},
       {{"https://mine.github.io/", ""}, {"https://theirs.github.io/", ""}}},
      {"another site is refused",
       {{"https://a.example.com/", {"id=1; Domain=other.com"}}},
       {{"https://other.com/", ""}, {"https://a.example.com/", ""}}},
      {"an address takes no domain but itself",
       {{"https://127.0.0.1:8443/", {"a=1", "b=2; Domain=0.0.1", "c=3; Domain=127.0.0.1"}}},
       {{"https://127.0.0.1:9443/", "a=1; c=3"}}},
      {"path scoping and order, longer paths first",
       {{"https://a.example.com/app/page", {"short=1; Path=/", "long=2; Path=/app"}}},
       {{"https://a.example.com/app/x", "long=2; short=1"},
        {"https://a.example.com/apple", "short=1"},
        {"https://a.example.com/", "short=1"}}},
      {"default path is the request directory",
       {{"https://a.example.com/dir/page", {"d=1"}}},
       {{"https://a.example.com/dir/other", "d=1"}, {"https://a.example.com/", ""}}},
      {"replace, then delete by Max-Age and by a past Expires",
       {{"https://a.example.com/", {"a=1", "b=1", "c=1"}},
        {"https://a.example.com/", {"a=2", "b=; Max-Age=0", "c=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}},
       {{"https://a.example.com/", "a=2"}}},
      {"dates past the clock's range",
       {{"https://a.example.com/",
         {"far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "gone=1; Expires=Thu, 01 Jan 1600 00:00:00 GMT"}}},
       {{"https://a.example.com/", "far=1"}}},
      {"malformed pairs are ignored",
       {{"https://a.example.com/", {"novalue", "=empty-name", "ok=\"quoted\""}}},
       {{"https://a.example.com/", "ok=quoted"}}},
  };
  for (const Case& c : cases) {
    // A new jar for each case keeps cookies from leaking between rows, while the steps of one row
    // build on each other.
    platform::CookieJar jar;
    for (const Step& s : c.steps) jar.SetCookies(Url(s.setAt), s.setCookie);
    for (const Expect& e : c.expects) {
      EXPECT_EQ(jar.CookieHeader(Url(e.url)), e.cookieHeader) << c.name << " / " << e.url;
    }
  }
}

TEST(CookieJar, ExpiresAtMaxAge) {
  platform::CookieJar jar;
  const auto start = std::chrono::system_clock::now();
  // Set before the cookies arrive, so that the 60 seconds count from start; the checks at 59 and
  // 61 seconds fall on either side of the expiry.
  jar.SetClockForTesting(start);
  jar.SetCookies(Url("https://a.example.com/"), {"s=1; Max-Age=60", "forever=1"});
  jar.SetClockForTesting(start + std::chrono::seconds(59));
  EXPECT_EQ(jar.CookieHeader(Url("https://a.example.com/")), "s=1; forever=1");
  jar.SetClockForTesting(start + std::chrono::seconds(61));
  EXPECT_EQ(jar.CookieHeader(Url("https://a.example.com/")), "forever=1");
}

TEST(CookieJar, StaysBoundedAgainstAFloodOfCookies) {
  platform::CookieJar jar;
  std::vector<std::string> flood;
  for (int i = 0; i < 5000; ++i) flood.push_back(std::string("c") + std::to_string(i) + "=v");
  // The value alone fills kMaxCookieBytes, so the name takes this cookie over the limit.
  flood.push_back("huge=" + std::string(platform::CookieJar::kMaxCookieBytes, 'x'));
  jar.SetCookies(Url("https://a.example.com/"), flood);
  const std::string header = jar.CookieHeader(Url("https://a.example.com/"));
  // No name or value here contains '=', so the count of '=' is the number of cookies sent.
  EXPECT_EQ(std::count(header.begin(), header.end(), '='), static_cast<long>(platform::CookieJar::kMaxCookies));
  EXPECT_EQ(header.find("huge="), std::string::npos);
}

}  // namespace
