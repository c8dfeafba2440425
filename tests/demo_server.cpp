// A stand-in for the Pardalox server on 127.0.0.1, for demonstrations and the
// benchmark:
//
//   pardalox_demo_server <genuine|intercept|503|endless-chunk> <port> <anchor-key.pem> [name]
//
// genuine:       a chain under the anchor key (the key the test builds pin), 200
// intercept:     an inspection appliance's own chain for the same address, 200
// 503:           the genuine chain, answering 503
// endless-chunk: the genuine chain, answering 200 with a chunked body whose
//                second chunk-size line never ends
//
// The leaf is for 127.0.0.1, and for the DNS name name when one is given.
// Prints "ready <port>" once it listens and serves until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "tests/support/cert_factory.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/tls_test_server.h"

namespace {

using testsupport::Cert;
using testsupport::CertSpec;

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " <genuine|intercept|503|endless-chunk> <port> <anchor-key.pem> [name]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  if ((mode != "genuine" && mode != "intercept" && mode != "503" && mode != "endless-chunk") || port <= 0 ||
      port > 65535) {
    std::cerr << "bad arguments\n";
    return 2;
  }

  CertSpec ca;
  ca.isCA = true;
  ca.commonName = mode == "intercept" ? "Inspection Appliance CA" : "Pardalox Demo Anchor";
  const Cert anchor =
      testsupport::SelfSigned(ca, mode == "intercept" ? testsupport::GenerateKey() : testsupport::LoadKeyPem(argv[3]));
  CertSpec leafSpec;
  leafSpec.commonName = "127.0.0.1";
  leafSpec.ipAddresses = {"127.0.0.1"};
  if (argc == 5) leafSpec.dnsNames = {argv[4]};
  leafSpec.extendedKeyUsage = {"serverAuth"};
  const Cert leaf = testsupport::Issue(leafSpec, testsupport::GenerateKey(), anchor);

  testsupport::ConnectionPlan plan;
  plan.presented.leafKey = leaf.key;
  plan.presented.chain = {leaf, anchor};
  const int status = mode == "503" ? 503 : 200;
  plan.handler = [status](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.status = status;
    reply.body = status == 200 ? "Pardalox demo server\n" : "Service Unavailable\n";
    return reply;
  };

  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  std::unique_ptr<testsupport::TlsTestServer> server;
  std::unique_ptr<testsupport::RawTlsPeer> raw;
  if (mode == "endless-chunk") {
    raw = std::make_unique<testsupport::RawTlsPeer>(
        [&leaf, &anchor](testsupport::RawConnection& c) {
          if (!c.Handshake({leaf, anchor}) || c.ReadRequestHead().empty() ||
              !c.SendTls("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=")) {
            return;
          }
          const std::string block(64 * 1024, 'x');
          while (!c.Stopping() && c.SendTls(block)) {
          }
        },
        static_cast<std::uint16_t>(port));
  } else {
    server = std::make_unique<testsupport::TlsTestServer>(
        std::vector{plan}, testsupport::ServerOptions{.port = static_cast<std::uint16_t>(port), .repeatLast = true});
  }
  std::cout << "ready " << (server ? server->Port() : raw->Port()) << std::endl;
  while (!stopRequested) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}
