#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Which check refused a certificate path: OpenSSL's own path validation
// (Validation, with its X509_V_ERR_* code beside it), the time of the check
// alone (ValidityPeriod), one of the rules that VerifyPathToAnchor adds to
// OpenSSL's, or inputs it cannot work with.
enum class PathCheck {
  None,           // a valid path exists
  UnusableInput,  // no leaf or anchor, a host that is no name or address, a key it cannot decode, out of memory
  Validation,
  // The path is valid in every other respect, but the time of the check lies
  // outside the validity period of a certificate on it: a path that the
  // clock, or the certificate's age, alone refuses.
  ValidityPeriod,
  DsaKey,
  NameConstraints,
  WildcardOverPublicSuffix,
};

struct PathRefusal {
  PathCheck check = PathCheck::None;
  // When check is Validation or ValidityPeriod: OpenSSL's X509_V_ERR_* code,
  // and the position on the path (0: the leaf) of the certificate it
  // concerns.
  int verifyError = X509_V_OK;
  int depth = -1;
  // When check is ValidityPeriod, in seconds since the epoch: the time of the
  // check, and the validity period (notBefore, notAfter) of the certificate
  // at depth, each nothing when it cannot be read.
  std::time_t checkedAt = 0;
  std::optional<std::time_t> validFrom;
  std::optional<std::time_t> validUntil;

  bool operator==(const PathRefusal&) const = default;
};

// Seconds since the epoch of a certificate's time (UTCTime or
// GeneralizedTime, 1950 to 9999), counted by OpenSSL from the time's own
// fields, without the C library's calendar and its range; nothing when the
// time cannot be read.
std::optional<std::time_t> CertificateTime(const ASN1_TIME* time);

// X.509 path validation (RFC 5280), whose answer is the refusal: check None
// when a valid path exists. It is that of leaf for a TLS server named host (a
// DNS name, or an IP literal matched against IP address entries), at the
// current time (a path refused for its dates alone is told apart:
// ValidityPeriod), with anchor as the one and only trust anchor and
// intermediates as the only candidates for the certificates between them. No
// store of the system is consulted. Beyond OpenSSL's default checks: its strict RFC 5280 mode,
// the host itself within every name constraint on the path (not only the
// names the leaf lists), no DSA key on the path, and no wildcard over a
// public suffix.
PathRefusal VerifyPathToAnchor(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates,
                               std::string_view host);

}  // namespace platform
