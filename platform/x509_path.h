#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The DER encoding of a certificate's SubjectPublicKeyInfo.
std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert);

// X.509 path validation (RFC 5280) of leaf for a TLS server named host (a DNS
// name, or an IP literal matched against IP address entries), at the current
// time, with anchor as the one and only trust anchor and intermediates as the
// only candidates for the certificates between them. No store of the system
// is consulted. Beyond OpenSSL's default checks: its strict RFC 5280 mode,
// the host itself within every name constraint on the path (not only the
// names the leaf lists), and no DSA key on the path. Returns none when a
// valid path exists.
Error VerifyPathToAnchor(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates, std::string_view host);

}  // namespace platform
