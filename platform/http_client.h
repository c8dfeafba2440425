#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cookie_jar.h"
#include "platform/error.h"
#include "platform/tls_client.h"

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How connections are made. Every connection goes straight to the server
// through dialTLS: there is no proxy, whatever the environment says, and there
// are no connections in the clear.
struct HttpTransport {
  TlsDialer dialTLS;
};

struct HttpClientOptions {
  // Sent as User-Agent on every request.
  std::string userAgent = "Boost.Beast";
  // One call of Do, redirects included, never takes longer than this.
  std::chrono::seconds requestChain{30};
  // A call follows redirects until this many requests were made; a redirect
  // in answer to the last of them fails the call.
  int maxRequests = 10;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  // The most a connection holds of what it read and the parser has not taken:
  // a head, a chunk-size line or a trailer section. Beyond it the read fails
  // (an endless chunk line or trailer ends the body like any read failure).
  // Above maxHeaderBytes, so that an oversized head fails at the head's limit.
  std::size_t maxBufferedBytes = maxHeaderBytes + 64 * 1024;
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
};

struct HttpResponse {
  int status = 0;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // none when the call failed
  std::string body;                      // read to its end, or up to a read failure
  Error err;                             // set exactly when there is no response
};

// An HTTP/1.1 client over TLS with Beast framing: follows redirects, keeps the
// cookies of its jar, and reuses kept-alive connections across the requests
// of its lifetime.
class HttpClient {
 public:
  HttpClient(HttpTransport transport, std::shared_ptr<CookieJar> jar, HttpClientOptions options = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends request, follows redirects and reads the final response. Every
  // failure, an exception on the way included (memory that runs out among
  // them), comes back as the result's error, never as an exception.
  HttpResult Do(const HttpRequest& request);

 private:
  // A connection with the bytes read from it beyond the last response.
  struct Connection {
    std::unique_ptr<TlsConnection> tls;
    boost::beast::flat_buffer buffer;
    bool reused = false;  // taken from the pool rather than dialled
  };
  struct Hop;

  // Do, inside its guard.
  HttpResult FollowRedirects(const HttpRequest& request);
  // One request and its response on one connection to the URL's server.
  Hop RoundTrip(const HttpRequest& request, const boost::urls::url_view& url, Clock::time_point deadline);
  // The idle connection to hostPort, or a newly dialled one.
  Error TakeConnection(const std::string& hostPort, Clock::time_point deadline, Connection& out);
  void ReturnToPool(const std::string& hostPort, Connection connection);

  HttpTransport transport_;
  std::shared_ptr<CookieJar> jar_;
  HttpClientOptions options_;
  std::map<std::string, Connection> idle_;  // by "host:port"
};

}  // namespace platform
