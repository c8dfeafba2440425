/*
 * Puts together ready-made certificate chains for tests, with the server's leaf first and its root
 * last. The genuine and the interceptor chain are built on first use and then shared by the whole
 * process, while GenuineChainFor issues a new leaf under the same anchor on each call. Ca,
 * ServerFor and Dated only fill in a CertSpec.
 */
#include "tests/support/chains.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

std::vector<Cert> ChainUnder(const Cert& root) { return {Issue(ServerFor({"127.0.0.1"}), GenerateKey(), root), root}; }

}  // namespace

const std::vector<Cert>& GenuineChain() {
  // The anchor's key comes from a file, so its pin is the same in every run with that file,
  // although the certificate is made anew.
  static const std::vector<Cert> chain =
      ChainUnder(SelfSigned(Ca("Pardalox Test Anchor"), LoadKeyPem(PARDALOX_TEST_ANCHOR_KEY)));
  return chain;
}

std::vector<Cert> GenuineChainFor(const std::string& host) {
  // The anchor is last because ChainUnder puts the root there.
  const Cert& anchor = GenuineChain().back();
  return {Issue(ServerFor({}, {host}), GenerateKey(), anchor), anchor};
}

const std::vector<Cert>& InterceptorChain() {
  // This root gets a fresh key, so its pin differs from the genuine anchor's and changes from one
  // process to the next.
  static const std::vector<Cert> chain = ChainUnder(SelfSigned(Ca("Inspection Appliance CA"), GenerateKey()));
  return chain;
}

platform::Sha256Digest Pin(const Cert& cert) {
  const std::vector<unsigned char> digest = cert.SpkiSha256();
  platform::Sha256Digest pin{};
  // Checked before copying, since a longer digest would run past the end of pin.
  if (digest.size() != pin.size()) throw std::runtime_error("testsupport: a SHA-256 digest of another length");
  std::copy(digest.begin(), digest.end(), pin.begin());
  return pin;
}

CertSpec Ca(const std::string& name, int pathLen) {
  CertSpec spec;
  spec.commonName = name;
  spec.isCA = true;
  spec.pathLen = pathLen;
  return spec;
}

// Both lists have the same type, so swapped arguments would compile and put addresses into DNS
// entries.
CertSpec ServerFor(std::vector<std::string> ips, std::vector<std::string> dnsNames) {
  CertSpec spec;
  spec.commonName = "Pardalox Test Server";
  spec.ipAddresses = std::move(ips);
  spec.dnsNames = std::move(dnsNames);
  spec.extendedKeyUsage = {"serverAuth"};
  return spec;
}

// Works on its own copy, so the caller's spec keeps its dates.
CertSpec Dated(CertSpec spec, std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  return spec;
}

}  // namespace testsupport
