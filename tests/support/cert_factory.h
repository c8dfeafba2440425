#pragma once

// Certificates and keys made at run time with the OpenSSL 3 C API, for tests.
// Errors throw std::runtime_error carrying the OpenSSL error queue text.

#include <openssl/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Shared so that chains (vectors of Cert) can be copied cheaply. Each is made
// from a unique owner (EvpPkeyPtr, platform::X509Ptr),
// whose deleter it keeps.
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

enum class KeyType { EcP256, EcP384, Rsa2048, Dsa2048 };

// A fresh private key. EC P-256 is fast; RSA 2048 takes tens of milliseconds;
// DSA 2048 (with its own fresh domain parameters) up to about a second.
KeyPtr GenerateKey(KeyType type = KeyType::EcP256);

// A private key from an unencrypted PEM file (PKCS#8 or traditional format).
KeyPtr LoadKeyPem(const std::string& path);

struct CertSpec {
  std::string commonName;                // subject CN; empty: empty subject DN
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  bool isCA = false;
  int pathLen = -1;  // CA only; -1: no pathLenConstraint
  // Validity, both relative to now.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
  // Short names or OIDs, e.g. {"serverAuth"}; empty: no extendedKeyUsage extension.
  std::vector<std::string> extendedKeyUsage;
  // Adds a critical keyUsage: CA -> keyCertSign,cRLSign; leaf -> digitalSignature,keyEncipherment.
  bool keyUsage = true;
  // When not empty, these keyUsage bits (e.g. {"digitalSignature"}) instead of the above.
  std::vector<std::string> keyUsageBits;
  bool subjectAltNameCritical = false;
  bool subjectKeyIdentifier = true;
  bool authorityKeyIdentifier = true;
  // A critical nameConstraints when either is set; subtrees in OpenSSL's
  // configuration syntax, e.g. "DNS:example.com", "IP:127.0.0.0/255.0.0.0".
  std::vector<std::string> permittedSubtrees;
  std::vector<std::string> excludedSubtrees;
};

struct Cert {
  CertPtr x509;
  KeyPtr key;  // the subject's private key

  // SHA-256 of the DER SubjectPublicKeyInfo (i2d_X509_PUBKEY): the pin value.
  std::vector<unsigned char> SpkiSha256() const;
};

// Every certificate made here is X.509 v3 with a random positive 128-bit serial,
// a SHA-256 signature, critical basicConstraints (CA:TRUE[,pathlen:N] or
// CA:FALSE) and, as the CertSpec says, keyUsage, extendedKeyUsage,
// subjectAltName, nameConstraints, subjectKeyIdentifier and
// authorityKeyIdentifier (keyid of the issuer).

// Signed by its own key; issuer DN = subject DN.
Cert SelfSigned(const CertSpec& spec, KeyPtr key);

// Signed by issuer.key; issuer DN = issuer's subject DN;
// authorityKeyIdentifier = issuer's subjectKeyIdentifier.
Cert Issue(const CertSpec& spec, KeyPtr subjectKey, const Cert& issuer);

// A forgery: issuer DN (and authorityKeyIdentifier) taken from issuerNameSource,
// but signed by signingKey. issuerNameSource.key is not used.
Cert IssueWithKey(const CertSpec& spec, KeyPtr subjectKey, const Cert& issuerNameSource, KeyPtr signingKey);

// Files for handing to other tools (e.g. `openssl s_server -cert_chain`): the
// certificates' PEM blocks in order, and the key as unencrypted PKCS#8 PEM.
void WritePem(const std::string& path, const std::vector<Cert>& certs);
void WriteKeyPem(const std::string& path, const KeyPtr& key);

// A certificate date (notBefore, notAfter) as seconds since the epoch, UTC.
std::time_t EpochOf(const ASN1_TIME* time);

// Throws std::runtime_error with what and the drained OpenSSL error queue.
[[noreturn]] void ThrowOpenSslError(const std::string& what);

}  // namespace testsupport
