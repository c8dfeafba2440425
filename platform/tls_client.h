#pragma once

#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// A TLS client connection. It runs its own I/O context, so every operation on
// it is driven by the thread that calls Run.
class TlsConnection {
 public:
  using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // An unconnected stream for host, over a TLS context that is configured
  // before the stream takes its settings from it.
  TlsConnection(boost::asio::ssl::context ctx, std::string host);
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The stream, for starting asynchronous operations that Run then completes.
  Stream& stream() { return stream_; }

  // Calls start, which begins asynchronous operations on the stream, and runs
  // them until all have completed. Any still pending at the deadline fail with
  // beast::error::timeout, and the connection is unusable afterwards.
  void Run(Clock::time_point deadline, const std::function<void()>& start);

  // The certificates the server presented, in the order presented; the first
  // is the leaf. The pointers live as long as the connection.
  std::vector<X509*> PresentedCertificates() const;

  // The host part of the dialled address.
  const std::string& Host() const { return host_; }

 private:
  // Declared in the order of construction; destroyed in reverse: the stream
  // (which closes its socket) before the TLS context and the I/O context it uses.
  boost::asio::io_context ioc_{1};
  boost::asio::ssl::context ctx_;
  Stream stream_;
  std::string host_;
};

struct TlsDialOptions {
  // When true, the TLS library checks the chain against the system's trusted
  // roots and the host name during the handshake.
  bool verifyPeer = true;
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds handshakeTimeout{10};
};

struct TlsDialResult {
  std::unique_ptr<TlsConnection> conn;
  Error err;
};

// Connects over TCP (network "tcp"; any other is refused) to address
// ("host:port", "[v6]:port") and completes a TLS handshake with the host as
// server name: SNI for a DNS name (never for an IP literal), no client
// certificate, no application protocols offered, the library's default
// versions and cipher suites. A name is looked up and its addresses raced
// (AsyncLookupAndRace); an IP literal is connected to alone. Name lookup,
// connecting and the handshake each end at their own time limit and never
// later than deadline. Every failure, a resource that the system refuses
// (a socket, memory, a thread) included, comes back as the error, with the
// system's text (SystemErrorText); a failed lookup names the host, a failed
// connect every address tried (FailedAttemptsText).
TlsDialResult DialTls(std::string_view network, std::string_view address, const TlsDialOptions& options,
                      Clock::time_point deadline);

// A function that opens one TLS connection to address ("host:port") over
// network ("tcp"), finished by deadline: DialTls, or a dialer built on it
// that also judges the server.
using TlsDialer =
    std::function<TlsDialResult(const std::string& network, const std::string& address, Clock::time_point deadline)>;

}  // namespace platform
