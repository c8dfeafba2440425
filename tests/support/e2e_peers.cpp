/*
 * Starts the servers that one end-to-end scenario talks to and reports how many connections and
 * requests reached them. Peer's constructor first makes the peers for the race addresses, then the
 * single server the row names, and keeps each in the member for its kind. Accepted and Requests
 * read those members back, with the race servers taking precedence over the single one. Stop ends
 * them all.
 */
#include "tests/support/e2e_peers.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/cert_factory.h"
#include "tests/support/chains.h"

namespace testsupport::e2e {

namespace {

using namespace std::chrono_literals;

ConnectionPlan Serving(const std::vector<Cert>& chain, int status, std::string body = "pardalox") {
  // The lambda holds copies of status and body because it runs when a request arrives, after this
  // function has returned.
  return Presenting(chain, [status, body](const RecordedRequest&) { return Reply{.status = status, .body = body}; });
}

}  // namespace

Peer::Peer(Server server, std::uint16_t port, const std::filesystem::path& scratch,
           const std::vector<RaceAddress>& race) {
  for (const RaceAddress& a : race) {
    // An address whose answer is none of the three kinds below gets no peer.
    if (a.answer == Answer::Genuine) {
      // Static, so the chain is made on first use and shared by later addresses and later Peers in
      // the process.
      static const std::vector<Cert> chain = GenuineChainFor(kRaceHost);
      race_.push_back(std::make_unique<TlsTestServer>(std::vector{Serving(chain, 200)},
                                                      ServerOptions{.port = port, .address = a.ip}));
    } else if (a.answer == Answer::Wildcard) {
      const std::string host = kRaceHost;
      // The cut keeps the first dot: a host "a.b.test" gives "*.b.test". The name must contain a
      // dot, or substr throws.
      static const std::vector<Cert> chain = GenuineChainFor("*" + host.substr(host.find('.')));
      // Every attempt finds it: a refused chain is tried three times.
      race_.push_back(std::make_unique<TlsTestServer>(
          std::vector{Serving(chain, 200)}, ServerOptions{.port = port, .address = a.ip, .repeatLast = true}));
    } else if (a.answer == Answer::BlackHole) {
      holes_.push_back(std::make_unique<BlackHole>(a.ip, port));
    }
  }
  switch (server) {
    case Server::None:
      break;
    case Server::Genuine:
      // Every attempt finds it: a refused chain is tried three times.
      tls_ = std::make_unique<TlsTestServer>(std::vector{Serving(GenuineChain(), 200)},
                                             ServerOptions{.port = port, .repeatLast = true});
      break;
    case Server::Interceptor:
      tls_ = std::make_unique<TlsTestServer>(std::vector{Serving(InterceptorChain(), 200)},
                                             ServerOptions{.port = port, .repeatLast = true});
      break;
    case Server::Status503:
      tls_ = std::make_unique<TlsTestServer>(std::vector{Serving(GenuineChain(), 503)}, ServerOptions{.port = port});
      break;
    case Server::LargeBody:
      // 2 << 20 is 2,097,152 bytes, a body of 2 MiB.
      tls_ = std::make_unique<TlsTestServer>(std::vector{Serving(GenuineChain(), 200, std::string(2 << 20, 'p'))},
                                             ServerOptions{.port = port, .repeatLast = true});
      break;
    case Server::Renegotiating:
      raw_ = std::make_unique<RawTlsPeer>(
          [](RawConnection& c) {
            // TLS 1.3 has no renegotiation, so the connection is held to 1.2. Without a finished
            // handshake and a request head, nothing more is tried.
            if (!c.Handshake(GenuineChain(), {.tls12Only = true}) || c.ReadRequestHead().empty()) return;
            // Answers only under the interceptor's chain.
            if (c.Renegotiate(InterceptorChain())) c.SendTls("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            c.Hold(1s);
          },
          port);
      break;
    case Server::Switching:
      raw_ = std::make_unique<RawTlsPeer>(
          [](RawConnection& c) {
            if (c.Handshake(GenuineChain()) && !c.ReadRequestHead().empty()) {
              c.SendTls("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            }
            c.Hold(1s);
          },
          port);
      break;
    case Server::Silent:
      raw_ = std::make_unique<RawTlsPeer>(
          [](RawConnection& c) {
            // Reads the request and sends no reply, so the client is left waiting on an
            // established connection.
            if (c.Handshake(GenuineChain()) && !c.ReadRequestHead().empty()) c.Hold();
          },
          port);
      break;
    case Server::OpensslSServer: {
      const std::vector<Cert>& chain = GenuineChain();
      const std::string cert = (scratch / "leaf.pem").string();
      const std::string key = (scratch / "leaf-key.pem").string();
      const std::string anchor = (scratch / "chain.pem").string();
      // The leaf and the anchor go into separate files because s_server takes them through
      // separate options, -cert and -cert_chain.
      WritePem(cert, {chain[0]});
      WriteKeyPem(key, chain[0].key);
      WritePem(anchor, {chain[1]});
      outside_ = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                                   "-key", key, "-cert_chain", anchor, "-www", "-quiet"},
          (scratch / "s_server.log").string());
      // The process needs time to start listening; a client let loose earlier would be refused.
      if (!outside_->WaitForPort(port, 10s)) throw std::runtime_error("openssl s_server did not start");
      break;
    }
  }
}

void Peer::Stop() {
  // Servers that count are stopped but kept, so Accepted and Requests can still be called; black
  // holes and the outside process have no counters and are destroyed.
  for (auto& server : race_) server->Stop();
  holes_.clear();
  if (tls_) tls_->Stop();
  if (raw_) raw_->Stop();
  outside_.reset();
}

std::optional<int> Peer::Accepted() const {
  // Black holes are not counted. A race made up of them alone leaves race_ empty and falls through
  // to the single server.
  if (!race_.empty()) {
    int accepted = 0;
    for (const auto& server : race_) accepted += server->AcceptedConnections();
    return accepted;
  }
  if (tls_) return tls_->AcceptedConnections();
  if (raw_) return raw_->Accepted();
  return std::nullopt;
}

std::optional<int> Peer::Requests() const {
  if (!race_.empty()) {
    int requests = 0;
    for (const auto& server : race_) requests += static_cast<int>(server->Requests().size());
    return requests;
  }
  // A raw peer counts connections but not requests, so its row gets a number from Accepted and
  // nothing here.
  if (tls_) return static_cast<int>(tls_->Requests().size());
  return std::nullopt;
}

}  // namespace testsupport::e2e
