#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls_client.h"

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

// The pin check on the certificates a server presented (leaf first), for the
// dialled host: true when the leaf validates, now, up to one of the presented
// certificates whose key is pinned, with that certificate as the only trust
// anchor and the other presented certificates as the only intermediates.
bool pinCheck(const std::vector<X509*>& presented, const Fingerprints& pins, const std::string& host);

// A Dialer that accepts a server only when the leaf it presented validates
// for the dialled host, now, up to a presented certificate whose public key
// is pinned, with that certificate as the only trust anchor. When
// skipCAVerification is false the TLS library's own verification against the
// system's roots runs first, during the handshake.
Dialer makeDialer(std::shared_ptr<const Fingerprints> fingerprints, bool skipCAVerification);

}  // namespace pardalox
