#include "platform/http_client.h"

#include "platform/redirect.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace platform {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;

struct HttpClient::Hop {
  std::optional<HttpResponse> response;
  std::string body;
  std::vector<std::string> setCookies;
  std::string location;
  Error err;
};

namespace {

// "Get" for GET, as the operation is named in error texts.
std::string OperationName(const std::string& method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    op += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return op;
}

Error RequestError(const HttpRequest& request, const std::string& url, const std::string& cause) {
  return Error::New(OperationName(request.method) + " \"" + url + "\": " + cause);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostPort(const urls::url_view& url) {
  std::string host = url.host_address();
  if (url.host_type() == urls::host_type::ipv6) host = "[" + host + "]";
  return host + ":" + (url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string("443"));
}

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

// A reused connection that the server closed while idle fails before any byte
// of the response; such a request is sent again on a new connection.
bool ServerClosedIdle(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::ssl::error::stream_truncated ||
         ec == http::error::partial_message;
}

}  // namespace

HttpClient::HttpClient(HttpTransport transport, std::shared_ptr<CookieJar> jar, HttpClientOptions options)
    : transport_(std::move(transport)), jar_(std::move(jar)), options_(std::move(options)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClient::Hop HttpClient::RoundTrip(const HttpRequest& request, const urls::url_view& url,
                                      Clock::time_point deadline) {
  Hop hop;
  const std::string hostPort = HostPort(url);

  http::request<http::empty_body> message;
  message.method_string(request.method);
  message.target(Target(url));
  message.version(11);
  message.set(http::field::host, HostHeader(url));
  message.set(http::field::user_agent, options_.userAgent);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (jar_) {
    const std::string cookies = jar_->CookieHeader(url);
    if (!cookies.empty()) message.set(http::field::cookie, cookies);
  }

  for (int round = 0; round < 2; ++round) {
    IdleConnection connection;
    bool reused = false;
    if (auto idle = idle_.find(hostPort); idle != idle_.end()) {
      connection = std::move(idle->second);
      idle_.erase(idle);
      reused = true;
    } else {
      TlsDialResult dialed = transport_.dialTLS("tcp", hostPort, deadline);
      if (dialed.err) {
        hop.err = dialed.err;
        return hop;
      }
      if (!dialed.conn) {
        hop.err = Error::New("dial tcp " + hostPort + ": no connection");
        return hop;
      }
      connection.conn = std::move(dialed.conn);
    }
    TlsConnection& conn = *connection.conn;

    beast::error_code writeError;
    conn.Run(deadline, [&] {
      http::async_write(conn.stream(), message, [&](const beast::error_code& ec, std::size_t) { writeError = ec; });
    });
    if (writeError) {
      if (reused) continue;
      hop.err = Error::New("writing request: " + writeError.message());
      return hop;
    }

    // Interim 1xx answers are read past; the final answer is the response.
    std::optional<http::response_parser<http::string_body>> parser;
    beast::error_code readError;
    for (int interim = 0; interim < 8; ++interim) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
      parser->body_limit(options_.maxBodyBytes);
      conn.Run(deadline, [&] {
        http::async_read_header(conn.stream(), connection.buffer, *parser,
                                [&](const beast::error_code& ec, std::size_t) { readError = ec; });
      });
      if (readError) break;
      const int status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    if (readError) {
      if (reused && ServerClosedIdle(readError)) continue;
      hop.err = Error::New("reading response: " + readError.message());
      return hop;
    }
    const int status = parser->get().result_int();
    if (status >= 100 && status < 200) {
      hop.err = Error::New("reading response: too many interim responses");
      return hop;
    }

    // The body is read to its end. A failure on the way (a time limit, the
    // size limit, a broken connection or framing) only ends the body: the
    // response has arrived and counts.
    beast::error_code bodyError;
    if (!parser->is_done()) {
      conn.Run(deadline, [&] {
        http::async_read(conn.stream(), connection.buffer, *parser,
                         [&](const beast::error_code& ec, std::size_t) { bodyError = ec; });
      });
    }

    auto& response = parser->get();
    hop.response.emplace();
    hop.response->status = status;
    hop.response->url = std::string(url.buffer());
    for (const auto& field : response) {
      hop.response->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (field.name() == http::field::set_cookie) hop.setCookies.emplace_back(field.value());
      if (field.name() == http::field::location && hop.location.empty()) hop.location = std::string(field.value());
    }
    hop.body = std::move(response.body());

    const bool reusable = !bodyError && parser->is_done() && response.keep_alive() && connection.buffer.size() == 0;
    if (reusable) idle_[hostPort] = std::move(connection);
    return hop;
  }
  hop.err = Error::New("reading response: connection closed by the server");
  return hop;
}

HttpResult HttpClient::Do(const HttpRequest& request) {
  HttpResult result;
  const auto deadline = Clock::now() + options_.requestChain;

  auto parsed = urls::parse_uri(request.url);
  if (!parsed) {
    result.err = RequestError(request, request.url, "invalid URL: " + parsed.error().message());
    return result;
  }
  urls::url current(*parsed);
  current.remove_fragment();

  for (int requests = 1;; ++requests) {
    const std::string currentText(current.buffer());
    if (current.scheme_id() != urls::scheme::https) {
      result.err = RequestError(request, currentText,
                                "unsupported protocol scheme \"" + std::string(current.scheme()) +
                                    "\" (only https is allowed)");
      return result;
    }
    if (!current.has_authority() || current.host_address().empty()) {
      result.err = RequestError(request, currentText, "no host in request URL");
      return result;
    }

    Hop hop = RoundTrip(request, current, deadline);
    if (hop.err) {
      result.err = RequestError(request, currentText, hop.err.Text());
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
                                "stopped after " + std::to_string(options_.maxRequests) + " redirects");
      return result;
    }
    RedirectTarget next = ResolveRedirect(current, hop.location);
    if (next.err) {
      result.err = RequestError(request, currentText, next.err.Text());
      return result;
    }
    current = std::move(next.url);
  }
}

}  // namespace platform
