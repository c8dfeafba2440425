/*
 * Builds keys and X.509 certificates in memory with OpenSSL and writes them out as PEM. The three
 * issuing functions differ in the issuer certificate and signing key they hand to Make, which
 * fills in a certificate step by step and signs it last. New OpenSSL objects go straight into
 * owning pointers, so a throw in a later step still frees them. Check and Fail turn a failed
 * OpenSSL call into an exception whose text comes from the thread's error queue.
 */
#include "tests/support/cert_factory.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/openssl_objects.h"

namespace testsupport {
namespace {

[[noreturn]] void Fail(const std::string& what) { ThrowOpenSslError(what); }

// Success is exactly 1. Some EVP calls report failure with a negative number, which a plain truth
// test would take for success.
void Check(int ok, const std::string& what) {
  if (ok != 1) Fail(what);
}

// Takes over the reference the caller got from OpenSSL, so the caller must not free key
// afterwards.
KeyPtr WrapKey(EVP_PKEY* key) { return KeyPtr(EvpPkeyPtr(key)); }

BioPtr NewMemBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) Fail("BIO_new");
  return bio;
}

std::string MemBioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || (size > 0 && data == nullptr)) Fail("BIO_get_mem_data");
  return std::string(data, static_cast<std::size_t>(size));
}

void AppendCertPem(BIO* bio, const Cert& cert) {
  if (!cert.x509) throw std::runtime_error("testsupport: Cert without x509");
  Check(PEM_write_bio_X509(bio, cert.x509.get()), "PEM_write_bio_X509");
}

// The prefix is repeated for each item: {"a.test", "b.test"} with "DNS:" gives
// "DNS:a.test,DNS:b.test". An empty list gives an empty string, which Make tests before it puts a
// comma between two lists.
std::string Join(const std::vector<std::string>& items, const std::string& prefix) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += prefix;
    out += item;
  }
  return out;
}

// The value is in OpenSSL's configuration syntax; ctx supplies the certificates that values such
// as "hash" and "keyid:always" are computed from. X509_add_ext stores a copy, so ext is still
// freed here.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) Fail("extension " + std::string(OBJ_nid2sn(nid)) + " = \"" + value + "\"");
  Check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

void SetRandomSerial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  Check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), "RAND_bytes");
  // A first byte of 0xFF becomes 0x7F and 0x03 becomes 0x43, so the DER integer is 16 bytes long,
  // with neither a dropped zero byte nor an added sign byte.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);  // positive, full 128 bits
  BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) Fail("BN_bin2bn");
  // Overwrites the serial number object inside the certificate; the pointer returned is that same
  // object and must not be freed.
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    Fail("BN_to_ASN1_INTEGER");
  }
}

// Split into days and seconds: `long` alone is 32 bits on some platforms.
void SetTimeFromNow(ASN1_TIME* time, std::chrono::seconds offset) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  const std::int64_t total = offset.count();
  // 90000 s becomes 1 day and 3600 s. Division truncates toward zero, so -3600 s becomes 0 days
  // and -3600 s. The null last argument means the current time, read anew on each call.
  if (X509_time_adj_ex(time, static_cast<int>(total / kDay), static_cast<long>(total % kDay), nullptr) == nullptr) {
    Fail("X509_time_adj_ex");
  }
}

X509NamePtr NameWithCn(const std::string& cn) {
  X509NamePtr name(X509_NAME_new());
  if (!name) Fail("X509_NAME_new");
  // With an empty cn the name stays without entries, giving an empty DN and not a CN of zero
  // length.
  if (!cn.empty()) {
    Check(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                     static_cast<int>(cn.size()), -1, 0),
          "X509_NAME_add_entry_by_txt CN=" + cn);
  }
  return name;
}

// issuerCert: the certificate whose subject DN and subjectKeyIdentifier make
// the new certificate's issuer DN and authorityKeyIdentifier; nullptr for a
// self-signed certificate.
Cert Make(const CertSpec& spec, KeyPtr subjectKey, X509* issuerCert, EVP_PKEY* signingKey) {
  // SelfSigned and IssueWithKey pass their keys on unchecked, so a null one is caught here, before
  // any OpenSSL object exists.
  if (!subjectKey) throw std::runtime_error("testsupport: no subject key");
  if (signingKey == nullptr) throw std::runtime_error("testsupport: no signing key");

  platform::X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  X509* x = cert.get();

  Check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
  SetRandomSerial(x);
  SetTimeFromNow(X509_getm_notBefore(x), spec.notBefore);
  SetTimeFromNow(X509_getm_notAfter(x), spec.notAfter);

  const X509NamePtr subject = NameWithCn(spec.commonName);
  Check(X509_set_subject_name(x, subject.get()), "X509_set_subject_name");
  if (issuerCert != nullptr) {
    Check(X509_set_issuer_name(x, X509_get_subject_name(issuerCert)), "X509_set_issuer_name");
  } else {
    Check(X509_set_issuer_name(x, subject.get()), "X509_set_issuer_name");
  }
  // Stores the public half of the subject's key. The signing key plays no part until X509_sign,
  // which is why the issuer DN can name a CA whose key did not sign.
  Check(X509_set_pubkey(x, subjectKey.get()), "X509_set_pubkey");

  X509V3_CTX ctx;
  // The context merely points at the certificates, so both must live until the last AddExtension
  // call.
  X509V3_set_ctx(&ctx, issuerCert != nullptr ? issuerCert : x, x, nullptr, nullptr, 0);

  // A pathLen of 0 is a real limit and is written as "pathlen:0"; just negative values leave it
  // out. For a leaf pathLen is ignored.
  AddExtension(x, &ctx, NID_basic_constraints,
               spec.isCA ? (spec.pathLen >= 0 ? "critical,CA:TRUE,pathlen:" + std::to_string(spec.pathLen)
                                              : std::string("critical,CA:TRUE"))
                         : std::string("critical,CA:FALSE"));
  // Explicit bits win even when keyUsage is false; the extension is absent only with no bits and
  // keyUsage false.
  if (!spec.keyUsageBits.empty()) {
    AddExtension(x, &ctx, NID_key_usage, "critical," + Join(spec.keyUsageBits, ""));
  } else if (spec.keyUsage) {
    AddExtension(x, &ctx, NID_key_usage,
                 spec.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  }
  if (!spec.extendedKeyUsage.empty()) {
    AddExtension(x, &ctx, NID_ext_key_usage, Join(spec.extendedKeyUsage, ""));
  }
  if (!spec.dnsNames.empty() || !spec.ipAddresses.empty()) {
    std::string san = Join(spec.dnsNames, "DNS:");
    const std::string ips = Join(spec.ipAddresses, "IP:");
    if (!san.empty() && !ips.empty()) san += ',';
    san += ips;
    AddExtension(x, &ctx, NID_subject_alt_name, (spec.subjectAltNameCritical ? "critical," : "") + san);
  }
  if (!spec.permittedSubtrees.empty() || !spec.excludedSubtrees.empty()) {
    std::string subtrees = Join(spec.permittedSubtrees, "permitted;");
    const std::string excluded = Join(spec.excludedSubtrees, "excluded;");
    if (!subtrees.empty() && !excluded.empty()) subtrees += ',';
    subtrees += excluded;
    AddExtension(x, &ctx, NID_name_constraints, "critical," + subtrees);
  }
  // The subject key identifier first: a self-signed certificate's authority
  // key identifier is read from it.
  if (spec.subjectKeyIdentifier) AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  // "always" makes this fail when the issuer certificate has no subjectKeyIdentifier, so
  // certificates under such an issuer need authorityKeyIdentifier set to false.
  if (spec.authorityKeyIdentifier) AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");

  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, not 1, so Check does not fit.
  if (X509_sign(x, signingKey, EVP_sha256()) <= 0) Fail("X509_sign");
  return Cert{CertPtr(std::move(cert)), std::move(subjectKey)};
}

// Works in two rounds: the first context generates domain parameters, the second is made from them
// and generates the key.
KeyPtr GenerateDsaKey() {
  EvpPkeyCtxPtr paramCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  if (!paramCtx) Fail("EVP_PKEY_CTX_new_from_name DSA");
  Check(EVP_PKEY_paramgen_init(paramCtx.get()), "EVP_PKEY_paramgen_init");
  Check(EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 2048), "EVP_PKEY_CTX_set_dsa_paramgen_bits");
  EVP_PKEY* rawParams = nullptr;
  Check(EVP_PKEY_paramgen(paramCtx.get(), &rawParams), "EVP_PKEY_paramgen");
  const KeyPtr params = WrapKey(rawParams);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  if (!ctx) Fail("EVP_PKEY_CTX_new_from_pkey");
  Check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return WrapKey(key);
}

}  // namespace

KeyPtr GenerateKey(KeyType type) {
  if (type == KeyType::Dsa2048) return GenerateDsaKey();
  const bool rsa = type == KeyType::Rsa2048;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
  if (!ctx) Fail("EVP_PKEY_CTX_new_from_name");
  Check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  // Size or curve must be set between keygen_init and generate. A type other than RSA and P-384
  // ends up as P-256 here, since DSA has already left above.
  if (rsa) {
    Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048), "EVP_PKEY_CTX_set_rsa_keygen_bits");
  } else {
    Check(EVP_PKEY_CTX_set_group_name(ctx.get(), type == KeyType::EcP384 ? "P-384" : "P-256"),
          "EVP_PKEY_CTX_set_group_name");
  }
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return WrapKey(key);
}

KeyPtr LoadKeyPem(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) Fail("cannot open " + path);
  // With no callback given, OpenSSL's default one would ask for a passphrase on the terminal, so
  // an encrypted file could stall a run.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) Fail("no private key in " + path);
  return WrapKey(key);
}

std::vector<unsigned char> Cert::SpkiSha256() const {
  if (!x509) throw std::runtime_error("testsupport: Cert without x509");
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(x509.get());
  // The first call only measures. The second writes and moves out past the last byte, hence a
  // pointer separate from der.data().
  const int size = i2d_X509_PUBKEY(spki, nullptr);
  if (size <= 0) Fail("i2d_X509_PUBKEY");
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(spki, &out) != size) Fail("i2d_X509_PUBKEY");
  std::vector<unsigned char> digest(32);
  unsigned int digestSize = 0;
  Check(EVP_Digest(der.data(), der.size(), digest.data(), &digestSize, EVP_sha256(), nullptr), "EVP_Digest");
  digest.resize(digestSize);
  return digest;
}

Cert SelfSigned(const CertSpec& spec, KeyPtr key) {
  // Taken before the call: arguments are evaluated in no fixed order, so key could already be
  // moved from when key.get() ran inside it.
  EVP_PKEY* signingKey = key.get();
  return Make(spec, std::move(key), nullptr, signingKey);
}

Cert Issue(const CertSpec& spec, KeyPtr subjectKey, const Cert& issuer) {
  if (!issuer.x509 || !issuer.key) {
    throw std::runtime_error("testsupport: Issue needs an issuer with certificate and key");
  }
  return Make(spec, std::move(subjectKey), issuer.x509.get(), issuer.key.get());
}

Cert IssueWithKey(const CertSpec& spec, KeyPtr subjectKey, const Cert& issuerNameSource, KeyPtr signingKey) {
  if (!issuerNameSource.x509) {
    throw std::runtime_error("testsupport: IssueWithKey needs an issuer certificate");
  }
  return Make(spec, std::move(subjectKey), issuerNameSource.x509.get(), signingKey.get());
}

void WritePem(const std::string& path, const std::vector<Cert>& certs) {
  // The text is complete before the file is written, so a Cert without x509 throws without
  // touching path.
  const BioPtr bio = NewMemBio();
  for (const auto& cert : certs) AppendCertPem(bio.get(), cert);
  WriteFile(path, MemBioText(bio.get()));
}

void WriteKeyPem(const std::string& path, const KeyPtr& key) {
  if (!key) throw std::runtime_error("testsupport: no key");
  const BioPtr bio = NewMemBio();
  Check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  WriteFile(path, MemBioText(bio.get()));
}

void ThrowOpenSslError(const std::string& what) {
  std::string text = "testsupport: " + what;
  // ERR_get_error removes the oldest entry each time, so the causes appear in order and none is
  // left to show up in a later error. An empty queue adds nothing to the text.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += "; ";
    text += buf.data();
  }
  throw std::runtime_error(text);
}

std::time_t EpochOf(const ASN1_TIME* time) {
  std::tm utc{};
  if (ASN1_TIME_to_tm(time, &utc) != 1) throw std::runtime_error("unreadable certificate date");
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone. A null
  // time has by then been filled in as the current time by ASN1_TIME_to_tm.
  return timegm(&utc);
}

}  // namespace testsupport
