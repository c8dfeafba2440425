/*
 * Dials a TLS server and hands the connection over only when a certificate it presented carries a
 * pinned public key and anchors a valid path for the dialled host. The dial comes first; then the
 * presented certificates' public keys are hashed in turn and compared with the pins, and a match
 * goes to path validation as the sole trust anchor. A refusal becomes an error and the connection
 * is dropped. A refusal for dates alone gets its own text, which weighs the computer's clock
 * against the release day to say where the fault lies.
 */
#include "testpardaloxconn/pinned_dialer.h"

#include <cstdio>
#include <utility>

namespace pardalox {

// Stands for every pin or path refusal except one for dates alone; the precise cause stays in the
// PinVerdict.
const platform::Error errCertMismatch = platform::Error::New("https connection failed because of certificate mismatch");

// PARDALOX_RELEASE_DATE, as numbers (testpardaloxconn/CMakeLists.txt).
const std::chrono::sys_days releaseDay =
    std::chrono::year{PARDALOX_RELEASE_YEAR} / PARDALOX_RELEASE_MONTH / PARDALOX_RELEASE_DAY;

namespace {

// "2026-12-16", or nothing outside the years 0 to 9999.
std::optional<std::string> DateText(std::chrono::year_month_day date) {
  // With at most four digits for the year, the text takes ten characters and a terminator, which
  // fits the buffer.
  const int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace

std::string UtcText(std::optional<std::time_t> epochSeconds) {
  using namespace std::chrono;
  if (!epochSeconds) return "an unknown time";
  const sys_seconds moment{seconds{*epochSeconds}};
  // floor, not a truncating cast, keeps times before 1970 right: -1 second falls on 1969-12-31 and
  // leaves 23:59:59, not a negative time of day.
  const sys_days day = floor<days>(moment);
  const std::optional<std::string> date = DateText(year_month_day{day});
  if (!date) return "an unknown time";
  const hh_mm_ss time{moment - day};
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return *date + " " + clock + " UTC";
}

platform::Error OutsideValidityPeriod(const platform::PathRefusal& refusal, std::chrono::sys_days released) {
  using namespace std::chrono;
  // The release day began at its midnight somewhere between UTC-12 and
  // UTC+14; a day earlier is surely before it.
  const std::time_t releasedAt = system_clock::to_time_t(released - days{1});
  const std::string release = DateText(year_month_day{released}).value_or("an unknown day");
  std::string advice;
  // This test comes first because a wrong clock makes the certificate's dates no evidence. For a
  // release on 2026-12-16 the threshold is 2026-12-15 00:00 UTC, so a clock reading 2026-12-14
  // ends here.
  if (refusal.checkedAt < releasedAt) {
    advice = "this computer's clock is wrong, as it reads a time before this tool was released (" + release +
             "): please correct its date and time; if this error remains, the server's certificate is outside "
             "its validity period";
  } else if (refusal.verifyError == X509_V_ERR_CERT_HAS_EXPIRED && refusal.validUntil &&
             *refusal.validUntil < releasedAt) {
    advice = "the server's certificate expired before this tool was released (" + release +
             "), so this computer's clock is not the cause";
  } else if (refusal.verifyError == X509_V_ERR_CERT_HAS_EXPIRED) {
    advice =
        "either this computer's clock is ahead or the server's certificate has expired: please check this "
        "computer's date and time; if they are right, the fault is the server's";
  } else {
    advice =
        "either this computer's clock is behind or the server's certificate is not yet valid: please check "
        "this computer's date and time; if they are right, the fault is the server's";
  }
  return platform::Error::New("certificate outside its validity period: this computer's clock reads " +
                              UtcText(refusal.checkedAt) + ", the certificate is valid from " +
                              UtcText(refusal.validFrom) + " to " + UtcText(refusal.validUntil) + "; " + advice);
}

std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert) {
  // A certificate decoded from DER re-encodes its SubjectPublicKeyInfo to the
  // same bytes that stand in the certificate.
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  // Every failure in this function gives an empty vector, which pinCheck skips.
  if (key == nullptr) return {};
  const int length = i2d_X509_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509_PUBKEY advances the pointer it writes through, so it gets a copy of the vector's own.
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(key, &out) != length) return {};
  return der;
}

// Certificates are tried in presented order, pins in list order; the first
// anchor that gives a valid path ends the search. When none does, the reason
// kept is the first pinned certificate's.
PinVerdict pinCheck(const std::vector<X509*>& presented, std::span<const Fingerprint> pins, const std::string& host) {
  PinVerdict verdict;
  // Without a presented certificate there is no leaf to take, and without pins nothing can match:
  // both leave the default verdict.
  if (presented.empty() || pins.empty()) return verdict;
  X509* leaf = presented.front();
  const std::vector<X509*> intermediates(presented.begin() + 1, presented.end());
  for (X509* candidate : presented) {
    const std::vector<std::uint8_t> spki = SubjectPublicKeyInfoDer(candidate);
    if (spki.empty()) continue;
    // The pin covers the key, not the certificate, so a certificate renewed with the same key
    // still matches.
    const platform::Sha256Digest digest = platform::Sha256(spki);
    for (const Fingerprint& pin : pins) {
      if (digest != pin) continue;
      const platform::PathRefusal refusal = platform::VerifyPathToAnchor(leaf, candidate, intermediates, host);
      if (refusal.check == platform::PathCheck::None) return PinVerdict{true, {}};
      // Only the first match is recorded, yet the search goes on: if the leaf and an intermediate
      // are both pinned and the leaf is refused as anchor, the intermediate can still pass.
      if (!verdict.pinnedFound) verdict = PinVerdict{true, refusal};
    }
  }
  return verdict;
}

PinnedDial dialPinned(std::span<const Fingerprint> pins, bool skipCAVerification, const std::string& network,
                      const std::string& address, platform::Clock::time_point deadline) {
  platform::TlsDialOptions options;
  // This governs only the TLS library's own verification; the pin check below runs either way.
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

// The returned function copies the span, not the fingerprints, so their storage must outlive it.
Dialer makeDialer(std::span<const Fingerprint> pins, bool skipCAVerification) {
  return [pins, skipCAVerification](const std::string& network, const std::string& address,
                                    platform::Clock::time_point deadline) -> platform::TlsDialResult {
    // The verdict is dropped here; callers of the Dialer see only the connection or the error.
    return dialPinned(pins, skipCAVerification, network, address, deadline).dialed;
  };
}

}  // namespace pardalox
