#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An in-memory cookie jar after RFC 6265. A Domain attribute is honoured only
// when the Public Suffix List (libpsl) allows it for the host that set it, so
// no site can set cookies for a whole public suffix or for another site.
class CookieJar {
 public:
  using SystemClock = std::chrono::system_clock;

  // Limits that keep a hostile server from filling memory.
  static constexpr std::size_t kMaxCookies = 3000;
  static constexpr std::size_t kMaxCookieBytes = 4096;

  // Takes the Set-Cookie header values of a response to a request for url.
  void SetCookies(const boost::urls::url_view& url, const std::vector<std::string>& setCookieValues);

  // The Cookie header value for a request to url ("" when no cookie applies).
  std::string CookieHeader(const boost::urls::url_view& url);

  // The clock the jar judges expiry by; replaceable for tests of expiry.
  void SetClockForTesting(std::optional<SystemClock::time_point> now) { fixedNow_ = now; }

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, without a leading dot
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    std::optional<SystemClock::time_point> expires;
    std::uint64_t creation = 0;
  };

  SystemClock::time_point Now() const { return fixedNow_ ? *fixedNow_ : SystemClock::now(); }
  void Store(Cookie cookie, bool remove);

  std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t nextCreation_ = 0;
  std::optional<SystemClock::time_point> fixedNow_;
};

}  // namespace platform
