#include "testpardaloxconn/pinned_dialer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "platform/sha256.h"

namespace pardalox {

const platform::Error errCertMismatch =
    platform::Error::New("https connection failed because of certificate mismatch");

namespace {

bool IsPinned(const platform::Sha256Digest& digest, const Fingerprint& pin) {
  return pin.size() == digest.size() && std::equal(pin.begin(), pin.end(), digest.begin());
}

// A moment in UTC, as "2026-12-16 21:05:03 UTC".
std::string UtcText(std::time_t seconds) {
  std::tm utc{};
  if (OPENSSL_gmtime(&seconds, &utc) == nullptr) return "an unknown time";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return "an unknown time";
  return text;
}

}  // namespace

platform::Error OutsideValidityPeriod(const platform::PathRefusal& refusal) {
  return platform::Error::New("certificate outside its validity period: this computer's clock reads " +
                              UtcText(refusal.checkedAt) + ", the certificate is valid from " +
                              UtcText(refusal.validFrom) + " to " + UtcText(refusal.validUntil) +
                              "; please check this computer's date and time");
}

std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert) {
  // A certificate decoded from DER re-encodes its SubjectPublicKeyInfo to the
  // same bytes that stand in the certificate.
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return {};
  const int length = i2d_X509_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(key, &out) != length) return {};
  return der;
}

// Certificates are tried in presented order, pins in list order; the first
// anchor that gives a valid path ends the search. When none does, the reason
// kept is the first pinned certificate's.
PinVerdict pinCheck(const std::vector<X509*>& presented, const Fingerprints& pins, const std::string& host) {
  PinVerdict verdict;
  if (presented.empty() || pins.empty()) return verdict;
  X509* leaf = presented.front();
  const std::vector<X509*> intermediates(presented.begin() + 1, presented.end());
  for (X509* candidate : presented) {
    const std::vector<std::uint8_t> spki = SubjectPublicKeyInfoDer(candidate);
    if (spki.empty()) continue;
    const platform::Sha256Digest digest = platform::Sha256(spki);
    for (const Fingerprint& pin : pins) {
      if (!IsPinned(digest, pin)) continue;
      const platform::PathRefusal refusal = platform::VerifyPathToAnchor(leaf, candidate, intermediates, host);
      if (refusal.check == platform::PathCheck::None) return PinVerdict{true, {}};
      if (!verdict.pinnedFound) verdict = PinVerdict{true, refusal};
    }
  }
  return verdict;
}

PinnedDial dialPinned(const Fingerprints& pins, bool skipCAVerification, const std::string& network,
                      const std::string& address, platform::Clock::time_point deadline) {
  platform::TlsDialOptions options;
  options.verifyPeer = !skipCAVerification;
  platform::TlsDialResult dialed = platform::DialTls(network, address, options, deadline);
  if (dialed.err) return {{nullptr, dialed.err}, {}};

  PinVerdict verdict = pinCheck(dialed.conn->PresentedCertificates(), pins, dialed.conn->Host());
  if (verdict.Passed()) return {std::move(dialed), verdict};
  // The rejected connection is closed here and never carries a request.
  if (verdict.refusal.check == platform::PathCheck::ValidityPeriod) {
    return {{nullptr, OutsideValidityPeriod(verdict.refusal)}, verdict};
  }
  return {{nullptr, errCertMismatch}, verdict};
}

Dialer makeDialer(std::shared_ptr<const Fingerprints> fingerprints, bool skipCAVerification) {
  return [fingerprints = std::move(fingerprints), skipCAVerification](
             const std::string& network, const std::string& address,
             platform::Clock::time_point deadline) -> platform::TlsDialResult {
    static const Fingerprints noPins;
    return dialPinned(fingerprints ? *fingerprints : noPins, skipCAVerification, network, address, deadline).dialed;
  };
}

}  // namespace pardalox
