#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls_client.h"
#include "platform/x509_path.h"
#include "testpardaloxconn/pin.h"

namespace pardalox {

// The TLS dial function the HTTP transport calls for every new connection:
// (network, address) to (connection, error). The deadline bounds the whole
// dial; connecting and the handshake also have their own time limits.
using Dialer = platform::TlsDialer;

// The one error for a server that did not prove a chain up to a pinned
// certificate. Recognised by identity, also inside the errors that wrap it
// (Error::Is).
extern const platform::Error errCertMismatch;

// The DER encoding of a certificate's SubjectPublicKeyInfo, whose SHA-256 a
// pin is; empty when it cannot be encoded.
std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert);

// The pin check's verdict on a server, with the reason beside a refusal:
// either no presented certificate carries a pinned key, or one does and the
// path validation with the first such certificate as anchor refused the
// path (a later pinned certificate that anchors a valid path passes the
// check). A refusal reaches the user as errCertMismatch, except a path up to
// the pinned certificate that its dates alone refuse (ValidityPeriod): the
// server's chain does lead to the pinned key, and either this computer's
// clock is wrong or a certificate on that chain is outside its validity
// period (not renewed in time, or an old certificate presented again, whose
// key may have leaked). Its error names both causes (OutsideValidityPeriod).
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
PinVerdict pinCheck(const std::vector<X509*>& presented, std::span<const Fingerprint> pins, const std::string& host);

// A moment in UTC, "2026-12-16 21:05:03 UTC", for any time a certificate can
// hold (years 1950 to 9999) on every system, without the C library's calendar;
// "an unknown time" for nothing.
std::string UtcText(std::optional<std::time_t> epochSeconds);

// The day this build of the tool was released (PARDALOX_RELEASE_DATE): the
// true time is never earlier, so a clock that reads a time before it is
// wrong.
extern const std::chrono::sys_days releaseDay;

// The error for a path to the pinned certificate that is refused only
// because the time of the check lies outside its validity period: it names
// that time and the period, then the two possible causes, this computer's
// clock and the server's certificate, and asks to check the clock. It leads
// with the cause the release day proves: a clock that reads a time before
// it (a day before released, to allow for time zones) is wrong, and a
// certificate that expired before it has expired whatever the clock says.
// It is not errCertMismatch and does not wrap it.
platform::Error OutsideValidityPeriod(const platform::PathRefusal& refusal,
                                      std::chrono::sys_days released = releaseDay);

// One pinned dial: DialTls, then the pin check on the server that answered.
// The result is the connection, the TLS client's own error, errCertMismatch,
// or OutsideValidityPeriod; the pin check's verdict stands beside it.
struct PinnedDial {
  platform::TlsDialResult dialed;
  PinVerdict verdict;
};
PinnedDial dialPinned(std::span<const Fingerprint> pins, bool skipCAVerification, const std::string& network,
                      const std::string& address, platform::Clock::time_point deadline);

// A Dialer that accepts a server only when the leaf it presented validates
// for the dialled host, now, up to a presented certificate whose public key
// is pinned, with that certificate as the only trust anchor. When
// skipCAVerification is false the TLS library's own verification against the
// system's roots runs first, during the handshake. A refused server is
// errCertMismatch, or OutsideValidityPeriod when its dates alone refused the
// path. It is dialPinned with the verdict dropped. The pins are not copied:
// they must outlive the dialer, as the built-in list does.
Dialer makeDialer(std::span<const Fingerprint> pins, bool skipCAVerification);

}  // namespace pardalox
