#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls_client.h"
#include "platform/x509_path.h"

namespace pardalox {

// A pin: the SHA-256 digest (32 bytes) of a DER SubjectPublicKeyInfo.
using Fingerprint = std::vector<std::uint8_t>;
using Fingerprints = std::vector<Fingerprint>;

// The TLS dial function the HTTP transport calls for every new connection:
// (network, address) to (connection, error). The deadline bounds the whole
// dial; connecting and the handshake also have their own time limits.
using Dialer = platform::TlsDialer;

// The one error for a server that did not prove a chain up to a pinned
// certificate. Recognised by identity, also inside the errors that wrap it
// (Error::Is).
extern const platform::Error errCertMismatch;

// The built-in pins of the Pardalox server.
extern const Fingerprints serverFingerprints;

// The DER encoding of a certificate's SubjectPublicKeyInfo, whose SHA-256 a
// pin is; empty when it cannot be encoded.
std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert);

// The pin check's verdict on a server, with the reason beside a refusal:
// either no presented certificate carries a pinned key, or one does and the
// path validation with the first such certificate as anchor refused the
// path (a later pinned certificate that anchors a valid path passes the
// check). A refusal reaches the user as errCertMismatch, except a path up to
// the pinned certificate that its dates alone refuse (ValidityPeriod): that
// is this machine's clock or the server's expired certificate, not an
// interceptor, and its error says so (OutsideValidityPeriod).
struct PinVerdict {
  bool pinnedFound = false;
  platform::PathRefusal refusal;  // PathCheck::None when passed or nothing was pinned

  bool Passed() const { return pinnedFound && refusal.check == platform::PathCheck::None; }
  bool operator==(const PinVerdict&) const = default;
};

// The pin check on the certificates a server presented (leaf first), for the
// dialled host: passes when the leaf validates, now, up to one of the
// presented certificates whose key is pinned, with that certificate as the
// only trust anchor and the other presented certificates as the only
// intermediates.
PinVerdict pinCheck(const std::vector<X509*>& presented, const Fingerprints& pins, const std::string& host);

// The error for a path to the pinned certificate that is refused only
// because the time of the check lies outside its validity period: it names
// that time and the period, and asks to check the clock. It is not
// errCertMismatch and does not wrap it.
platform::Error OutsideValidityPeriod(const platform::PathRefusal& refusal);

// One pinned dial: DialTls, then the pin check on the server that answered.
// The result is the connection, the TLS client's own error, errCertMismatch,
// or OutsideValidityPeriod; the pin check's verdict stands beside it.
struct PinnedDial {
  platform::TlsDialResult dialed;
  PinVerdict verdict;
};
PinnedDial dialPinned(const Fingerprints& pins, bool skipCAVerification, const std::string& network,
                      const std::string& address, platform::Clock::time_point deadline);

// A Dialer that accepts a server only when the leaf it presented validates
// for the dialled host, now, up to a presented certificate whose public key
// is pinned, with that certificate as the only trust anchor. When
// skipCAVerification is false the TLS library's own verification against the
// system's roots runs first, during the handshake. A refused server is
// errCertMismatch, or OutsideValidityPeriod when its dates alone refused the
// path. It is dialPinned with the verdict dropped.
Dialer makeDialer(std::shared_ptr<const Fingerprints> fingerprints, bool skipCAVerification);

}  // namespace pardalox
