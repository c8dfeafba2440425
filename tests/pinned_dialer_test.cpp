#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "testpardaloxconn/pinned_dialer.h"
#include "tests/support/cert_factory.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using pardalox::Fingerprints;
using testsupport::Cert;
using testsupport::CertSpec;

struct Pki {
  Cert root, intermediate, leaf;
  Cert interceptorRoot, interceptorLeaf;
  Cert otherHostLeaf, dnsOnlyLeaf, expiredLeaf, futureLeaf, forgedLeaf;
  Cert expiredIntermediate, leafUnderExpiredIntermediate;
  Cert expiredRoot, intermediateUnderExpiredRoot, leafUnderExpiredRoot;
};

CertSpec Ca(const std::string& name) {
  CertSpec spec;
  spec.commonName = name;
  spec.isCA = true;
  return spec;
}

CertSpec ServerFor(std::vector<std::string> ips, std::vector<std::string> dns = {}) {
  CertSpec spec;
  spec.commonName = ips.empty() ? dns.front() : ips.front();
  spec.ipAddresses = std::move(ips);
  spec.dnsNames = std::move(dns);
  spec.extendedKeyUsage = {"serverAuth"};
  return spec;
}

CertSpec Dated(CertSpec spec, std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  return spec;
}

const Pki& MakePki() {
  static const Pki pki = [] {
    using testsupport::GenerateKey;
    using testsupport::Issue;
    using testsupport::SelfSigned;
    Pki p;
    p.root = SelfSigned(Ca("Pardalox Test Root"), GenerateKey());
    p.intermediate = Issue(Ca("Pardalox Test Intermediate"), GenerateKey(), p.root);
    p.leaf = Issue(ServerFor({"127.0.0.1"}), GenerateKey(), p.intermediate);
    p.interceptorRoot = SelfSigned(Ca("Inspection Appliance CA"), GenerateKey());
    p.interceptorLeaf = Issue(ServerFor({"127.0.0.1"}), GenerateKey(), p.interceptorRoot);
    p.otherHostLeaf = Issue(ServerFor({"127.0.0.2"}, {"other.example"}), GenerateKey(), p.intermediate);
    p.dnsOnlyLeaf = Issue(ServerFor({}, {"connect.pardalox.test"}), GenerateKey(), p.intermediate);
    p.expiredLeaf = Issue(Dated(ServerFor({"127.0.0.1"}), -48h, -24h), GenerateKey(), p.intermediate);
    p.futureLeaf = Issue(Dated(ServerFor({"127.0.0.1"}), 24h, 48h), GenerateKey(), p.intermediate);
    p.forgedLeaf = testsupport::IssueWithKey(ServerFor({"127.0.0.1"}), GenerateKey(), p.intermediate,
                                             p.interceptorRoot.key);
    p.expiredIntermediate =
        Issue(Dated(Ca("Pardalox Expired Intermediate"), -48h, -24h), GenerateKey(), p.root);
    p.leafUnderExpiredIntermediate = Issue(ServerFor({"127.0.0.1"}), GenerateKey(), p.expiredIntermediate);
    p.expiredRoot = SelfSigned(Dated(Ca("Pardalox Expired Root"), -48h, -24h), GenerateKey());
    p.intermediateUnderExpiredRoot = Issue(Ca("Pardalox Intermediate 2"), GenerateKey(), p.expiredRoot);
    p.leafUnderExpiredRoot = Issue(ServerFor({"127.0.0.1"}), GenerateKey(), p.intermediateUnderExpiredRoot);
    return p;
  }();
  return pki;
}

std::vector<std::uint8_t> Pin(const Cert& cert) {
  const auto digest = cert.SpkiSha256();
  return {digest.begin(), digest.end()};
}

platform::TlsDialResult Dial(const pardalox::Dialer& dialer, std::uint16_t port) {
  return dialer("tcp", "127.0.0.1:" + std::to_string(port), platform::Clock::now() + 20s);
}

TEST(PinnedDialer, AcceptsOnlyAValidPathUpToAPinnedCertificate) {
  const Pki& p = MakePki();
  std::vector<std::uint8_t> pin31 = Pin(p.intermediate);
  pin31.pop_back();
  std::vector<std::uint8_t> pin33 = Pin(p.intermediate);
  pin33.push_back(0);

  struct Case {
    const char* name;
    std::vector<Cert> chain;
    Fingerprints pins;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"genuine chain, intermediate pinned", {p.leaf, p.intermediate, p.root}, {Pin(p.intermediate)}, true},
      {"genuine chain, root pinned", {p.leaf, p.intermediate, p.root}, {Pin(p.root)}, true},
      {"genuine chain without its root, intermediate pinned", {p.leaf, p.intermediate}, {Pin(p.intermediate)}, true},
      {"pinned leaf valid for the host", {p.leaf}, {Pin(p.leaf)}, true},
      {"a stale pin before the right one", {p.leaf, p.intermediate}, {Pin(p.interceptorRoot), Pin(p.intermediate)},
       true},
      {"chain out of order", {p.leaf, p.root, p.intermediate}, {Pin(p.root)}, true},
      {"interception chain", {p.interceptorLeaf, p.interceptorRoot}, {Pin(p.intermediate)}, false},
      {"pinned certificate behind a leaf it did not sign", {p.interceptorLeaf, p.intermediate, p.root},
       {Pin(p.intermediate)}, false},
      {"leaf forged in the pinned issuer's name", {p.forgedLeaf, p.intermediate}, {Pin(p.intermediate)}, false},
      {"leaf for another host", {p.otherHostLeaf, p.intermediate}, {Pin(p.intermediate)}, false},
      {"DNS-only leaf dialled by address", {p.dnsOnlyLeaf, p.intermediate}, {Pin(p.intermediate)}, false},
      {"expired leaf", {p.expiredLeaf, p.intermediate}, {Pin(p.intermediate)}, false},
      {"leaf not yet valid", {p.futureLeaf, p.intermediate}, {Pin(p.intermediate)}, false},
      {"expired intermediate on the path", {p.leafUnderExpiredIntermediate, p.expiredIntermediate, p.root},
       {Pin(p.root)}, false},
      {"expired pinned anchor", {p.leafUnderExpiredRoot, p.intermediateUnderExpiredRoot, p.expiredRoot},
       {Pin(p.expiredRoot)}, false},
      {"expired pinned leaf", {p.expiredLeaf}, {Pin(p.expiredLeaf)}, false},
      {"empty pin list", {p.leaf, p.intermediate, p.root}, {}, false},
      {"31-byte pin", {p.leaf, p.intermediate, p.root}, {pin31}, false},
      {"33-byte pin", {p.leaf, p.intermediate, p.root}, {pin33}, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TlsTestServer server({testsupport::Presenting(c.chain)});
    const auto dialer = pardalox::makeDialer(std::make_shared<const Fingerprints>(c.pins), true);
    platform::TlsDialResult result = Dial(dialer, server.Port());
    if (c.accepted) {
      EXPECT_FALSE(result.err) << result.err.Text();
      EXPECT_NE(result.conn, nullptr);
    } else {
      EXPECT_EQ(result.conn, nullptr);
      EXPECT_TRUE(result.err.Is(pardalox::errCertMismatch)) << result.err.Text();
      EXPECT_EQ(result.err.Text(), "https connection failed because of certificate mismatch");
    }
  }
}

TEST(PinnedDialer, ConnectAndHandshakeFailuresComeBackUnchanged) {
  const Pki& p = MakePki();
  const auto pins = std::make_shared<const Fingerprints>(Fingerprints{Pin(p.intermediate)});

  // Nothing listens once the plan is used up: the connection is refused.
  std::uint16_t port = 0;
  {
    testsupport::TlsTestServer server({});
    port = server.Port();
  }
  platform::TlsDialResult refused = Dial(pardalox::makeDialer(pins, true), port);
  EXPECT_FALSE(refused.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(refused.err.Text().find("Connection refused"), std::string::npos) << refused.err.Text();

  // The library's own verification, when on, rejects a chain the system does
  // not trust before any pin is looked at.
  testsupport::TlsTestServer server({testsupport::Presenting({p.leaf, p.intermediate, p.root})});
  platform::TlsDialResult verified = Dial(pardalox::makeDialer(pins, false), server.Port());
  EXPECT_EQ(verified.conn, nullptr);
  EXPECT_FALSE(verified.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(verified.err.Text().find("certificate verify failed"), std::string::npos) << verified.err.Text();
}

TEST(PinnedDialer, OverlappingDialsOnThreadsStayIndependent) {
  const Pki& p = MakePki();
  testsupport::TlsTestServer genuine({testsupport::Presenting({p.leaf, p.intermediate})}, 0, /*repeatLast=*/true);
  testsupport::TlsTestServer interceptor({testsupport::Presenting({p.interceptorLeaf, p.interceptorRoot})}, 0, true);
  const auto dialer =
      pardalox::makeDialer(std::make_shared<const Fingerprints>(Fingerprints{Pin(p.intermediate)}), true);

  constexpr int kRounds = 20;
  std::barrier sync(2);
  int genuineAccepted = 0;
  int interceptorRejected = 0;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (auto r = Dial(dialer, genuine.Port()); !r.err && r.conn) ++genuineAccepted;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (auto r = Dial(dialer, interceptor.Port()); r.err.Is(pardalox::errCertMismatch) && !r.conn) {
        ++interceptorRejected;
      }
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(genuineAccepted, kRounds);
  EXPECT_EQ(interceptorRejected, kRounds);
}

}  // namespace
