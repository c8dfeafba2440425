#include "testpardaloxconn/pinned_dialer.h"

#include <algorithm>

#include "platform/sha256.h"
#include "platform/x509_path.h"

namespace pardalox {

const platform::Error errCertMismatch =
    platform::Error::New("https connection failed because of certificate mismatch");

namespace {

bool IsPinned(const platform::Sha256Digest& digest, const Fingerprint& pin) {
  return pin.size() == digest.size() && std::equal(pin.begin(), pin.end(), digest.begin());
}

}  // namespace

// Certificates are tried in presented order, pins in list order; the first
// anchor that gives a valid path ends the search.
bool pinCheck(const std::vector<X509*>& presented, const Fingerprints& pins, const std::string& host) {
  if (presented.empty() || pins.empty()) return false;
  X509* leaf = presented.front();
  const std::vector<X509*> intermediates(presented.begin() + 1, presented.end());
  for (X509* candidate : presented) {
    const std::vector<std::uint8_t> spki = platform::SubjectPublicKeyInfoDer(candidate);
    if (spki.empty()) continue;
    const platform::Sha256Digest digest = platform::Sha256(spki);
    for (const Fingerprint& pin : pins) {
      if (!IsPinned(digest, pin)) continue;
      if (!platform::VerifyPathToAnchor(leaf, candidate, intermediates, host)) return true;
    }
  }
  return false;
}

Dialer makeDialer(std::shared_ptr<const Fingerprints> fingerprints, bool skipCAVerification) {
  return [fingerprints = std::move(fingerprints), skipCAVerification](
             const std::string& network, const std::string& address,
             platform::Clock::time_point deadline) -> platform::TlsDialResult {
    platform::TlsDialOptions options;
    options.verifyPeer = !skipCAVerification;
    platform::TlsDialResult dialed = platform::DialTls(network, address, options, deadline);
    if (dialed.err) return {nullptr, dialed.err};

    static const Fingerprints noPins;
    const Fingerprints& pins = fingerprints ? *fingerprints : noPins;
    if (pinCheck(dialed.conn->PresentedCertificates(), pins, dialed.conn->Host())) return dialed;
    // The rejected connection is closed here and never carries a request.
    return {nullptr, errCertMismatch};
  };
}

}  // namespace pardalox
