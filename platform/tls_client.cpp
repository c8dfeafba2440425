#include "platform/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <exception>
#include <optional>

#include "platform/connect_race.h"
#include "platform/exception_text.h"
#include "platform/host_port.h"
#include "platform/system_error_text.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;

TlsConnection::TlsConnection(asio::ssl::context ctx, std::string host)
    : ctx_(std::move(ctx)), stream_(ioc_, ctx_), host_(std::move(host)) {}

void TlsConnection::Run(Clock::time_point deadline, const std::function<void()>& start) {
  beast::get_lowest_layer(stream_).expires_at(deadline);
  start();
  ioc_.run();
  ioc_.restart();
}

std::vector<X509*> TlsConnection::PresentedCertificates() const {
  std::vector<X509*> certs;
  // On the client side the peer chain starts with the leaf.
  // The stream has no const native_handle; reading the chain changes nothing.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(const_cast<Stream&>(stream_).native_handle());
  if (chain == nullptr) return certs;
  const int n = sk_X509_num(chain);
  for (int i = 0; i < n; ++i) certs.push_back(sk_X509_value(chain, i));
  return certs;
}

namespace {

// The handshake's failure as the library words it. The result of the chain's
// verification is named only when this client verified the chain and that
// verification was what failed: with verification off the library still
// records a result, which says nothing about why a handshake failed.
std::string HandshakeErrorText(const beast::error_code& ec, SSL* ssl, bool verified) {
  std::string text = ec.message();
  if (!verified || ec.category() != asio::error::get_ssl_category()) return text;
  const auto code = static_cast<unsigned long>(ec.value());
  const long verify = SSL_get_verify_result(ssl);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      verify != X509_V_OK) {
    text += ": certificate verify failed: ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace

namespace {

TlsDialResult Dial(const std::string& dialContext, std::string_view address, const TlsDialOptions& options,
                   Clock::time_point deadline) {
  TlsDialResult result;
  const std::optional<HostPort> split = SplitHostPort(address);
  if (!split) {
    result.err = Error::New(dialContext + ": malformed address");
    return result;
  }
  const std::string& host = split->host;
  boost::system::error_code notLiteral;
  const asio::ip::address literal = asio::ip::make_address(host, notLiteral);
  const bool ipLiteral = !notLiteral;
  const auto connectDeadline = std::min(Clock::now() + options.connectTimeout, deadline);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // A TLS 1.2 server may ask for a new handshake at any time (HelloRequest),
  // and that handshake may present another chain, which nothing would check:
  // the chain judged after this handshake must stay the connection's. The
  // request is refused (a warning alert), and the server either goes on
  // under the keys already judged or ends the connection.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (options.verifyPeer) {
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx.set_verify_mode(asio::ssl::verify_none);
  }
  auto conn = std::make_unique<TlsConnection>(std::move(ctx), host);
  SSL* ssl = conn->stream().native_handle();

  // SSL_set_tlsext_host_name, spelled out: the macro's C cast trips the warnings.
  if (!ipLiteral &&
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
    result.err = Error::New(dialContext + ": cannot set server name");
    return result;
  }
  if (options.verifyPeer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int ok = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) {
      result.err = Error::New(dialContext + ": cannot set the name to verify");
      return result;
    }
  }

  // The name is looked up and its addresses raced, within one limit; the
  // winner becomes the stream's socket. An IP literal is raced alone.
  std::optional<RaceOutcome> race;
  const auto onRaceEnd = [&](RaceOutcome outcome) { race.emplace(std::move(outcome)); };
  conn->Run(connectDeadline, [&] {
    if (ipLiteral) {
      AsyncRaceConnect(conn->stream().get_executor(), {asio::ip::tcp::endpoint(literal, split->port)}, connectDeadline,
                       onRaceEnd);
    } else {
      AsyncLookupAndRace(conn->stream().get_executor(), host, split->port, connectDeadline, onRaceEnd);
    }
  });
  // The race always ends by its deadline, and Run runs it to its end.
  if (!race) {
    result.err = Error::New(dialContext + ": connect: the connection race did not end");
    return result;
  }
  if (race->lookupFailed) {
    // A lookup still pending at the limit has no error of its own.
    const std::string cause = race->error ? SystemErrorText(race->error) : std::string("timed out");
    result.err = Error::New(dialContext + ": lookup " + host + ": " + cause);
    return result;
  }
  if (race->error) {
    // Named by the addresses tried, not by the host: the address (and where
    // it came from) is what tells a blocking hosts entry from an outage.
    result.err = Error::New("dial tcp " + FailedAttemptsText(*race));
    return result;
  }
  beast::get_lowest_layer(conn->stream()).socket() = std::move(race->socket);

  std::optional<beast::error_code> handshake;
  conn->Run(std::min(Clock::now() + options.handshakeTimeout, deadline), [&] {
    conn->stream().async_handshake(asio::ssl::stream_base::client,
                                   [&](const beast::error_code& ec) { handshake = ec; });
  });
  // Run completes the handshake, at the latest with a timeout.
  if (!handshake) {
    result.err = Error::New(dialContext + ": tls handshake: the handshake did not end");
    return result;
  }
  if (*handshake) {
    result.err =
        Error::New(dialContext + ": tls handshake: " + HandshakeErrorText(*handshake, ssl, options.verifyPeer));
    return result;
  }

  result.conn = std::move(conn);
  return result;
}

}  // namespace

TlsDialResult DialTls(std::string_view network, std::string_view address, const TlsDialOptions& options,
                      Clock::time_point deadline) {
  const std::string dialContext = "dial " + std::string(network) + " " + std::string(address);
  if (network != "tcp") return {nullptr, Error::New(dialContext + ": unknown network " + std::string(network))};
  try {
    return Dial(dialContext, address, options, deadline);
  } catch (const std::exception& e) {
    // Whatever the dial had made is released on the way out.
    // A resource that the system or the library refused (a socket, memory, a
    // thread) ends the dial with the system's text.
    return {nullptr, Error::New(dialContext + ": " + ExceptionText(e))};
  }
}

}  // namespace platform
