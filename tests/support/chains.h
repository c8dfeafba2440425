#pragma once

// The certificate chains the suites share. The test builds of the tool pin the
// key of the test anchor (made at configure time): a chain under that anchor is
// "Pardalox", every other chain is an interceptor's.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/cert_factory.h"

namespace testsupport {

// A leaf for 127.0.0.1 issued by the test anchor, then the anchor itself.
const std::vector<Cert>& GenuineChain();

// A leaf for the DNS name host issued by the test anchor, then the anchor.
std::vector<Cert> GenuineChainFor(const std::string& host);

// The same shape under an inspection appliance's own root.
const std::vector<Cert>& InterceptorChain();

// The pin of a certificate: the SHA-256 of its DER SubjectPublicKeyInfo
// (pardalox::Fingerprint is this type).
platform::Sha256Digest Pin(const Cert& cert);

// CertSpecs for the usual certificates: a CA, and a server leaf for the given
// addresses and DNS names with extendedKeyUsage serverAuth.
CertSpec Ca(const std::string& name, int pathLen = -1);
CertSpec ServerFor(std::vector<std::string> ips, std::vector<std::string> dnsNames = {});

// The CertSpec, valid from notBefore to notAfter, both relative to now.
CertSpec Dated(CertSpec spec, std::chrono::seconds notBefore, std::chrono::seconds notAfter);

}  // namespace testsupport
