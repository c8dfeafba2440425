// The pin check on certificates decoded from the input. Input: chunks of a
// two-byte big-endian length and that many bytes of DER; each chunk that
// decodes as a certificate is presented, in order. Pins: the placeholder pin
// of the shipped build (matches nothing real) and the pin of the last decoded
// certificate.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_port.h"
#include "platform/openssl_ptr.h"
#include "platform/sha256.h"
#include "platform/x509_path.h"
#include "testpardaloxconn/pinned_dialer.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsPinned(X509* cert, const pardalox::Fingerprints& pins) {
  const std::vector<std::uint8_t> spki = pardalox::SubjectPublicKeyInfoDer(cert);
  if (spki.empty()) return false;
  const platform::Sha256Digest digest = platform::Sha256(spki);
  return std::find(pins.begin(), pins.end(), digest) != pins.end();
}

bool AnyPinned(const std::vector<X509*>& certs, const pardalox::Fingerprints& pins) {
  return std::any_of(certs.begin(), certs.end(), [&pins](X509* cert) { return IsPinned(cert, pins); });
}

// What an accepted chain must show whatever else is in it: a presented
// certificate carries a pinned key, and the leaf is valid now, names the host
// and has no DSA key.
void CheckAccepted(const std::vector<X509*>& certs, const pardalox::Fingerprints& pins, const std::string& host) {
  Require(AnyPinned(certs, pins));
  X509* leaf = certs.front();
  Require(X509_cmp_current_time(X509_get0_notBefore(leaf)) < 0);
  Require(X509_cmp_current_time(X509_get0_notAfter(leaf)) > 0);
  const EVP_PKEY* leafKey = X509_get0_pubkey(leaf);
  Require(leafKey != nullptr && EVP_PKEY_is_a(leafKey, "DSA") != 1);
  if (platform::IsIpLiteral(host)) {
    Require(X509_check_ip_asc(leaf, host.c_str(), 0) == 1);
  } else {
    Require(X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1);
  }
}

// A refusal names a reason that fits it: nothing pinned exactly when no
// presented key is pinned, otherwise one of the checks, and OpenSSL's code
// whenever its own validation refused.
void CheckRefused(const pardalox::PinVerdict& verdict, const std::vector<X509*>& certs,
                  const pardalox::Fingerprints& pins) {
  Require(verdict.pinnedFound == AnyPinned(certs, pins));
  if (!verdict.pinnedFound) {
    Require(verdict.refusal == platform::PathRefusal{});
    return;
  }
  Require(verdict.refusal.check != platform::PathCheck::None);
  const bool openssl = verdict.refusal.check == platform::PathCheck::Validation ||
                       verdict.refusal.check == platform::PathCheck::ValidityPeriod;
  Require(openssl == (verdict.refusal.verifyError != X509_V_OK));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<platform::X509Ptr> owned;
  std::size_t offset = 0;
  while (size - offset >= 2) {
    const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
    offset += 2;
    if (length > size - offset) break;
    const unsigned char* p = data + offset;
    if (platform::X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(length))}) owned.push_back(std::move(cert));
    offset += length;
  }
  std::vector<X509*> certs;
  for (const platform::X509Ptr& cert : owned) certs.push_back(cert.get());

  pardalox::Fingerprints pins = {pardalox::Fingerprint{}};
  if (!certs.empty()) pins.push_back(platform::Sha256(pardalox::SubjectPublicKeyInfoDer(certs.back())));

  for (const std::string host : {"127.0.0.1", "www.pardalox.test"}) {
    const pardalox::PinVerdict verdict = pardalox::pinCheck(certs, pins, host);
    if (verdict.Passed()) {
      CheckAccepted(certs, pins, host);
    } else {
      CheckRefused(verdict, certs, pins);
    }
  }
  Require(pardalox::pinCheck(certs, {}, "127.0.0.1") == pardalox::PinVerdict{});
  return 0;
}
