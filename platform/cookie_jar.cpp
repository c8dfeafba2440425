/*
 * Keeps cookies in memory and picks those that belong on a request. SetCookies parses each
 * Set-Cookie value on its own, settles its domain, path and expiry against the URL that sent it,
 * and passes the result to Store, which adds, replaces or removes one entry. CookieHeader drops
 * expired entries, matches the rest by host, path and scheme, and joins them into one header
 * string. The cookie list and the creation counter are shared between calls and are touched only
 * with mutex_ held; parsing runs outside it. Values that break a rule are skipped silently.
 */
#include "platform/cookie_jar.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <charconv>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "platform/host_port.h"
#include "platform/public_suffix.h"

namespace platform {

namespace {

// Uses the classic locale so that the result doesn't depend on the process's locale; host and
// domain comparisons rely on both sides having gone through here.
std::string Lower(std::string_view s) {
  return boost::algorithm::to_lower_copy(std::string(s), std::locale::classic());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsPublicSuffix(const std::string& domain) {
  const psl_ctx_t* psl = PublicSuffixList();
  return psl != nullptr && psl_is_public_suffix2(psl, domain.c_str(), PSL_TYPE_ANY) != 0;
}

bool DomainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// The default path of RFC 6265 section 5.1.4: the request path up to, not
// including, its last slash.
std::string DefaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  const auto last = requestPath.rfind('/');
  // /app/page gives /app, but for /page the cut would leave an empty string, and PathMatches needs
  // a non-empty cookie path.
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

// A cookie path of /app matches /app and /app/x but not /apple, because the prefix must end at a
// slash. Once equality is ruled out and the prefix matches, the request path is longer, so
// indexing at cookiePath.size() stays in range.
bool PathMatches(std::string_view requestPath, const std::string& cookiePath) {
  if (requestPath.empty()) requestPath = "/";
  if (requestPath == cookiePath) return true;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// An HTTP date as servers send it in Expires ("Wed, 21 Oct 2015 07:28:00 GMT",
// also with dashes between day, month and year).
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  std::string s(text);
  // Turning dashes into spaces lets the same formats read both spellings of a date.
  std::replace(s.begin(), s.end(), '-', ' ');
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%A, %d %b %y %H:%M:%S", "%a %b %d %H:%M:%S %Y"}) {
    // Fields and stream are fresh for each format, so a partly successful parse leaves nothing
    // behind for the next one.
    std::tm tm{};
    std::istringstream in(s);
    // Day and month names are matched in English whatever the global locale is.
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, format);
    if (in.fail()) continue;
    if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years 00-69 are 2000-2069
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
#else
    const std::time_t t = timegm(&tm);
#endif
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // The clock counts nanoseconds in 64 bits, about 292 years either side of
    // 1970; dates beyond ("Fri, 31 Dec 9999 23:59:59 GMT" is common) saturate.
    using Clock = std::chrono::system_clock;
    // The limit is in whole seconds, so comparing before from_time_t keeps its conversion to clock
    // ticks from overflowing.
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (t >= kLimit) return Clock::time_point::max();
    if (t <= -kLimit) return Clock::time_point::min();
    return Clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace

void CookieJar::SetCookies(const boost::urls::url_view& url, const std::vector<std::string>& setCookieValues) {
  const std::string host = Lower(url.host_address());
  const bool hostIsIp = IsIpLiteral(host);
  const auto now = Now();

  for (const std::string& header : setCookieValues) {
    // The limit covers the whole value, attributes included, not just name and value.
    if (header.size() > kMaxCookieBytes) continue;
    std::string_view rest(header);
    const auto semi = rest.find(';');
    const std::string_view pair = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Splits at the first '=', so a=b=c is the cookie a with the value b=c.
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie cookie;
    cookie.name = std::string(Trim(pair.substr(0, eq)));
    cookie.value = std::string(Trim(pair.substr(eq + 1)));
    if (cookie.name.empty()) continue;
    // The size test keeps a lone quote character from being taken for a quoted pair.
    if (cookie.value.size() >= 2 && cookie.value.front() == '"' && cookie.value.back() == '"') {
      cookie.value = cookie.value.substr(1, cookie.value.size() - 2);
    }

    std::optional<std::string> domainAttribute;
    std::optional<std::string> pathAttribute;
    std::optional<long long> maxAge;
    std::optional<SystemClock::time_point> expires;
    while (!rest.empty()) {
      const auto next = rest.find(';');
      const std::string_view attribute = Trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      const auto aeq = attribute.find('=');
      const std::string key = Lower(Trim(attribute.substr(0, aeq)));
      const std::string_view value =
          aeq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(aeq + 1));
      if (key == "domain") {
        std::string d = Lower(value);
        if (!d.empty() && d.front() == '.') d.erase(0, 1);
        if (!d.empty()) domainAttribute = d;
      } else if (key == "path") {
        if (!value.empty() && value.front() == '/') pathAttribute = std::string(value);
      } else if (key == "max-age") {
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The number must fill the whole value: 10x, an empty value or one too large for long long
        // is ignored, and an earlier valid Max-Age stands.
        if (ec == std::errc() && end == value.data() + value.size()) maxAge = seconds;
      } else if (key == "expires") {
        expires = ParseHttpDate(value);
      } else if (key == "secure") {
        cookie.secure = true;
      }
    }

    if (domainAttribute) {
      if (hostIsIp) {
        // An address has no parent domain: only the address itself may be named.
        if (*domainAttribute != host) continue;
      } else if (IsPublicSuffix(*domainAttribute)) {
        // A public suffix may only set a cookie for itself, as a host cookie.
        if (*domainAttribute != host) continue;
      } else {
        // A host may name itself or a parent domain, never a sibling or a child; only this branch
        // makes a cookie visible to other hosts.
        if (!DomainMatches(host, *domainAttribute)) continue;
        cookie.hostOnly = false;
      }
      cookie.domain = cookie.hostOnly ? host : *domainAttribute;
    } else {
      cookie.domain = host;
    }
    cookie.path = pathAttribute ? *pathAttribute : DefaultPath(url.path());

    bool remove = false;
    // Max-Age wins over Expires whenever both are readable. Zero or less removes the cookie, and
    // the cap of 400 days also keeps the addition to now within range.
    if (maxAge) {
      if (*maxAge <= 0) {
        remove = true;
      } else {
        const long long capped = std::min<long long>(*maxAge, 400LL * 24 * 3600);
        cookie.expires = now + std::chrono::seconds(capped);
      }
    } else if (expires) {
      if (*expires <= now) remove = true;
      cookie.expires = expires;
    }
    // Removal goes through Store as well, so it hits only a cookie with the same name, domain and
    // path as the one described here.
    Store(std::move(cookie), remove);
  }
}

void CookieJar::Store(Cookie cookie, bool remove) {
  std::lock_guard lock(mutex_);
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (remove) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  if (same != cookies_.end()) {
    // A replaced cookie keeps its creation number and thus its place in the header order.
    cookie.creation = same->creation;
    *same = std::move(cookie);
    return;
  }
  // Checked after replacement and removal, so a full jar still updates and deletes what it holds
  // and turns away only new cookies.
  if (cookies_.size() >= kMaxCookies) return;
  cookie.creation = nextCreation_++;
  cookies_.push_back(std::move(cookie));
}

std::string CookieJar::CookieHeader(const boost::urls::url_view& url) {
  const std::string host = Lower(url.host_address());
  const bool secureChannel = url.scheme_id() == boost::urls::scheme::https;
  const std::string path = url.path().empty() ? std::string("/") : std::string(url.path());
  const auto now = Now();

  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  // These point into cookies_, which is safe to read because the lock is held to the end and
  // nothing is erased after this point.
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    const bool hostOk = c.hostOnly ? host == c.domain : DomainMatches(host, c.domain);
    if (hostOk && PathMatches(path, c.path) && (!c.secure || secureChannel)) matching.push_back(&c);
  }
  // Longer paths first, then older cookies first.
  std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    // Creation numbers are unique within the jar, so equal path lengths still give a fixed order.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

}  // namespace platform
