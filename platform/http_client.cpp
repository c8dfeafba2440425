#include "platform/http_client.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <limits>
#include <locale>

#include "platform/exception_text.h"
#include "platform/redirect.h"

namespace platform {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;

// What RoundTrip hands to Do: either err, or a response with its body and the two kinds of header
// that Do acts on.
struct HttpClient::Hop {
  std::optional<HttpResponse> response;
  std::string body;
  std::vector<std::string> setCookies;
  std::string location;
  Error err;
};

namespace {

using RequestMessage = http::request<http::empty_body>;
using ResponseParser = http::response_parser<http::string_body>;

// The failure of a whole request: `Get "<url>": <cause>`.
Error RequestError(const HttpRequest& request, const std::string& url, const Error& cause) {
  std::string operation = boost::algorithm::to_lower_copy(request.method, std::locale::classic());
  // Only the first letter keeps its case, so "GET" becomes "Get" in the error text.
  if (!operation.empty()) operation.front() = request.method.front();
  return Error::Wrap(operation + " \"" + url + "\"", cause);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string DialAddress(const urls::url_view& url) {
  std::string host = url.host_address();
  if (url.host_type() == urls::host_type::ipv6) host = "[" + host + "]";
  return host + ":" + (url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string("443"));
}

// Unlike the dial address, this leaves out the default port: 443 gives "example.org", 8443 gives
// "example.org:8443".
std::string HostHeader(const urls::url_view& url) {
  std::string host = url.host_address();
  if (url.host_type() == urls::host_type::ipv6) host = "[" + host + "]";
  if (url.has_port() && !url.port().empty() && url.port() != "443") host += ":" + std::string(url.port());
  return host;
}

std::string Target(const urls::url_view& url) {
  std::string target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

RequestMessage BuildMessage(const HttpRequest& request, const urls::url_view& url, const std::string& userAgent,
                            const std::string& cookies) {
  RequestMessage message;
  message.method_string(request.method);
  message.target(Target(url));
  message.version(11);
  message.set(http::field::host, HostHeader(url));
  message.set(http::field::user_agent, userAgent);
  // insert adds a field where set would replace it, so a header name that comes twice in the
  // request is sent twice.
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  // Cookies from the jar replace a Cookie header the caller gave; with none to send, the caller's
  // stays.
  if (!cookies.empty()) message.set(http::field::cookie, cookies);
  return message;
}

// A pooled connection that the server closed while it was idle fails before
// any byte of the response.
bool ServerClosedIdle(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::ssl::error::stream_truncated ||
         ec == http::error::partial_message;
}

bool IsInformational(int status) { return status >= 100 && status < 200; }

// The longest value one Beast header field holds: its length and that of its
// line's CRLF are counted in 16 bits.
constexpr std::size_t kMaxFieldValueBytes = std::numeric_limits<std::uint16_t>::max() - 2;

beast::error_code WriteRequest(TlsConnection& tls, const RequestMessage& message, Clock::time_point deadline) {
  beast::error_code result;
  // The handler writes to a local variable by reference, so Run must not return while the handler
  // can still be called.
  tls.Run(deadline, [&] {
    http::async_write(tls.stream(), message, [&](const beast::error_code& ec, std::size_t) { result = ec; });
  });
  return result;
}

// Reads response heads into parser until one is not an interim 1xx answer
// (101 ends the reading too), or until too many interim answers came.
beast::error_code ReadResponseHead(TlsConnection& tls, beast::flat_buffer& buffer, const HttpClientOptions& options,
                                   Clock::time_point deadline, std::optional<ResponseParser>& parser) {
  beast::error_code result;
  for (int interim = 0; interim < 8; ++interim) {
    // A parser takes in a single message, so each head needs a new one. The buffer stays, as it
    // may already hold bytes of the next head.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser->body_limit(options.maxBodyBytes);
    tls.Run(deadline, [&] {
      http::async_read_header(tls.stream(), buffer, *parser,
                              [&](const beast::error_code& ec, std::size_t) { result = ec; });
    });
    const int status = parser->get().result_int();
    // After the eighth interim answer the loop ends without an error, leaving a 1xx status in the
    // parser; RoundTrip checks for that and fails the hop.
    if (result || !IsInformational(status) || status == 101) break;
  }
  return result;
}

// Reads the body to its end. A failure on the way (a time limit, the size
// limit, a broken connection or framing) only ends the body: the response has
// arrived and counts. True when the body is complete.
bool ReadBody(TlsConnection& tls, beast::flat_buffer& buffer, ResponseParser& parser, Clock::time_point deadline) {
  // A response without a body is already complete after its head, and there is nothing more to
  // read.
  if (parser.is_done()) return true;
  beast::error_code result;
  tls.Run(deadline, [&] {
    http::async_read(tls.stream(), buffer, parser, [&](const beast::error_code& ec, std::size_t) { result = ec; });
  });
  return !result && parser.is_done();
}

}  // namespace

HttpClient::HttpClient(HttpTransport transport, std::shared_ptr<CookieJar> jar, HttpClientOptions options)
    : transport_(std::move(transport)), jar_(std::move(jar)), options_(std::move(options)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Error HttpClient::TakeConnection(const std::string& hostPort, Clock::time_point deadline, Connection& out) {
  if (auto idle = idle_.find(hostPort); idle != idle_.end()) {
    out = std::move(idle->second);
    idle_.erase(idle);
    out.reused = true;
    return {};
  }
  TlsDialResult dialed = transport_.dialTLS("tcp", hostPort, deadline);
  if (dialed.err) return dialed.err;
  if (!dialed.conn) return Error::New("dial tcp " + hostPort + ": no connection");
  out.tls = std::move(dialed.conn);
  out.buffer.max_size(options_.maxBufferedBytes);
  out.reused = false;
  return {};
}

void HttpClient::ReturnToPool(const std::string& hostPort, Connection connection) {
  // One idle connection is kept per address; a newer one takes the place of the older.
  idle_.insert_or_assign(hostPort, std::move(connection));
}

HttpClient::Hop HttpClient::RoundTrip(const HttpRequest& request, const urls::url_view& url,
                                      Clock::time_point deadline) {
  const std::string hostPort = DialAddress(url);
  const std::string cookies = jar_ ? jar_->CookieHeader(url) : std::string();
  Hop hop;
  // The jar may hold more for one URL than a request can carry: the cookies
  // the server set are not sent in part, and the request is not sent at all.
  if (cookies.size() > kMaxFieldValueBytes) {
    hop.err = Error::New("request headers too large: the cookies for this URL take " + std::to_string(cookies.size()) +
                         " bytes, over the " + std::to_string(kMaxFieldValueBytes) + " one header field holds");
    return hop;
  }
  const RequestMessage message = BuildMessage(request, url, options_.userAgent, cookies);

  // A request that failed on a pooled connection the server had closed goes
  // once more, on a connection dialled for it.
  for (int round = 0; round < 2; ++round) {
    Connection connection;
    if (Error err = TakeConnection(hostPort, deadline, connection)) {
      hop.err = err;
      return hop;
    }
    TlsConnection& tls = *connection.tls;

    if (const beast::error_code ec = WriteRequest(tls, message, deadline)) {
      if (connection.reused) continue;
      hop.err = Error::New("writing request: " + ec.message());
      return hop;
    }
    std::optional<ResponseParser> parser;
    if (const beast::error_code ec = ReadResponseHead(tls, connection.buffer, options_, deadline, parser)) {
      if (connection.reused && ServerClosedIdle(ec)) continue;
      hop.err = Error::New("reading response: " + ec.message());
      return hop;
    }
    const int status = parser->get().result_int();
    // 101 Switching Protocols is the server's final answer to this request.
    if (IsInformational(status) && status != 101) {
      hop.err = Error::New("reading response: too many interim responses");
      return hop;
    }
    const bool complete = ReadBody(tls, connection.buffer, *parser, deadline);

    auto& response = parser->get();
    hop.response = HttpResponse{status};
    for (const auto& field : response) {
      if (field.name() == http::field::set_cookie) hop.setCookies.emplace_back(field.value());
      if (field.name() == http::field::location && hop.location.empty()) hop.location = std::string(field.value());
    }
    hop.body = std::move(response.body());
    if (complete && response.keep_alive() && connection.buffer.size() == 0) {
      ReturnToPool(hostPort, std::move(connection));
    }
    return hop;
  }
  hop.err = Error::New("reading response: connection closed by the server");
  return hop;
}

HttpResult HttpClient::Do(const HttpRequest& request) {
  try {
    return FollowRedirects(request);
  } catch (const std::exception& e) {
    // Whatever the request had made (connections, buffers, the half-read
    // response) is released on the way out; the error names the request.
    HttpResult failed;
    failed.err = RequestError(request, request.url, Error::New(ExceptionText(e)));
    return failed;
  }
}

HttpResult HttpClient::FollowRedirects(const HttpRequest& request) {
  HttpResult result;
  const auto deadline = Clock::now() + options_.requestChain;

  auto parsed = urls::parse_uri(request.url);
  if (!parsed) {
    result.err = RequestError(request, request.url, Error::New("invalid URL: " + parsed.error().message()));
    return result;
  }
  urls::url current(*parsed);
  current.remove_fragment();

  for (int requests = 1;; ++requests) {
    const std::string currentText(current.buffer());
    if (current.scheme_id() != urls::scheme::https) {
      result.err = RequestError(
          request, currentText,
          Error::New("unsupported protocol scheme \"" + std::string(current.scheme()) + "\" (only https is allowed)"));
      return result;
    }
    if (!current.has_authority() || current.host_address().empty()) {
      result.err = RequestError(request, currentText, Error::New("no host in request URL"));
      return result;
    }

    Hop hop = RoundTrip(request, current, deadline);
    if (hop.err) {
      result.err = RequestError(request, currentText, hop.err);
      return result;
    }
    if (jar_) jar_->SetCookies(current, hop.setCookies);

    if (!IsRedirect(hop.response->status) || hop.location.empty()) {
      result.response = std::move(hop.response);
      result.body = std::move(hop.body);
      return result;
    }
    if (requests >= options_.maxRequests) {
      result.err = RequestError(request, currentText,
                                Error::New("stopped after " + std::to_string(options_.maxRequests) + " redirects"));
      return result;
    }
    RedirectTarget next = ResolveRedirect(current, hop.location);
    if (next.err) {
      result.err = RequestError(request, currentText, next.err);
      return result;
    }
    current = std::move(next.url);
  }
}

}  // namespace platform
