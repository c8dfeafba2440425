#include "platform/x509_path.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <locale>
#include <optional>
#include <string>
#include <utility>

#include "platform/host_port.h"
#include "platform/openssl_ptr.h"
#include "platform/public_suffix.h"

namespace platform {

namespace {

// True for a name such as "*.co.uk": a wildcard whose remainder is a public
// suffix of the ICANN section (private sections such as github.io belong to
// one owner, who may well hold a wildcard for them).
bool IsWildcardOverPublicSuffix(const char* name) {
  if (name == nullptr || name[0] != '*' || name[1] != '.') return false;
  const std::string rest = boost::algorithm::to_lower_copy(std::string(name + 2), std::locale::classic());
  const psl_ctx_t* psl = PublicSuffixList();
  return psl == nullptr || psl_is_public_suffix2(psl, rest.c_str(), PSL_TYPE_ICANN) != 0;
}

// DSA has no place in TLS 1.3 and the Web PKI forbids it; a DSA key anywhere
// on the path (anchor included) ends the check. A key that OpenSSL cannot
// decode is no usable input: the check ends there too, not as a DSA key.
// (OpenSSL's validation has already refused such a key: at authentication
// level 2 as one too small, or as an issuer key it cannot decode; this keeps
// the rule true whatever the level.)
PathCheck KeysOnPath(STACK_OF(X509) * path) {
  for (int i = 0; i < sk_X509_num(path); ++i) {
    EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(path, i));
    if (key == nullptr) return PathCheck::UnusableInput;
    if (EVP_PKEY_is_a(key, "DSA") == 1) return PathCheck::DsaKey;
  }
  return PathCheck::None;
}

// A certificate whose only name is host, as a subjectAltName (DNS name or IP
// address), for OpenSSL's name-constraint check. It is never signed or
// encoded; only its cached subjectAltName is read.
X509Ptr CertificateNaming(const std::string& host, bool ip) {
  X509Ptr cert(X509_new());
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!cert || !names || !name) return nullptr;
  if (ip) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    if (address == nullptr) return nullptr;
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr) return nullptr;
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
    if (ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) return nullptr;
  }
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return nullptr;
  name.release();
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return nullptr;
  // Caching the extensions also digests the certificate, which fails for an
  // unsigned one; that failure is of no interest here and must not linger
  // in the thread's error queue.
  ERR_set_mark();
  const std::uint32_t flags = X509_get_extension_flags(cert.get());
  ERR_pop_to_mark();
  if ((flags & EXFLAG_INVALID) != 0) return nullptr;
  return cert;
}

// OpenSSL checks name constraints against the names written in the leaf. A
// wildcard name satisfies an excluded subtree ("*.example.com" is not within
// "bar.example.com") while the host it then matches lies inside it. So the
// dialled host itself must also satisfy every nameConstraints extension above
// the leaf on the path, the anchor's included, as OpenSSL applies them.
bool HostWithinNameConstraints(STACK_OF(X509) * path, const std::string& host, bool ip) {
  X509Ptr named;
  for (int i = 1; i < sk_X509_num(path); ++i) {
    int found = -1;  // stays -1 when the certificate has no such extension
    const NameConstraintsPtr constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(sk_X509_value(path, i), NID_name_constraints, &found, nullptr)));
    if (!constraints) {
      if (found == -1) continue;
      return false;  // present but unreadable, or more than once
    }
    if (!named) named = CertificateNaming(host, ip);
    if (!named || NAME_CONSTRAINTS_check(named.get(), constraints.get()) != X509_V_OK) return false;
  }
  return true;
}

bool IsValidityPeriodError(int code) {
  return code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID;
}

// The path validation at the time checkTime, or with no check of the dates
// at all (nullopt). A refusal for a certificate's dates carries that time
// and the certificate's validity period.
PathRefusal VerifyAt(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates, std::string_view host,
                     std::optional<std::time_t> checkTime) {
  const auto refused = [](PathCheck check, int verifyError = X509_V_OK, int depth = -1) {
    return PathRefusal{check, verifyError, depth};
  };
  if (leaf == nullptr || anchor == nullptr) return refused(PathCheck::UnusableInput);

  // A store that holds nothing but the anchor: neither the system's roots nor
  // any default location is loaded.
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1) {
    return refused(PathCheck::UnusableInput);
  }
  for (X509* cert : intermediates) {
    if (sk_X509_push(untrusted.get(), cert) <= 0) {
      return refused(PathCheck::UnusableInput);
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return refused(PathCheck::UnusableInput);
  }

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The anchor may be an intermediate rather than a self-signed root: the path
  // ends at the pinned certificate, whatever issued it. Strict mode adds the
  // RFC 5280 rules that OpenSSL otherwise lets pass on a path of two or more
  // certificates, the anchor included: key identifiers present (authority on
  // all but the anchor, subject on every CA), a critical basicConstraints, a
  // keyUsage and a subject on every CA, no keyCertSign on a leaf, and a
  // critical subjectAltName beside an empty subject. A pinned leaf alone is a
  // path of one, as with a self-signed server certificate; there strict mode
  // only refuses a certificate that is neither clearly a CA nor clearly not
  // one (keyCertSign without basicConstraints, a self-signed version 1
  // certificate).
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_X509_STRICT);
  // The leaf must be fit for a TLS server, with the extended key usage checks
  // that come with that purpose.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Without an authentication level OpenSSL takes any key size and any
  // signature digest, MD5 and SHA-1 included, on every certificate of the
  // path. Level 2 is what the TLS library itself demands of a server's chain
  // at its security level 2, the default on Debian: keys of at least 112 bits
  // of security (RSA 2048, EC P-224, the anchor's key included) and no SHA-1
  // or MD5 signatures on the path. The anchor's own signature is not on the
  // path: it is trusted for its key, however it was signed.
  X509_VERIFY_PARAM_set_auth_level(param, 2);
  if (checkTime) {
    X509_VERIFY_PARAM_set_time(param, *checkTime);
  } else {
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  }
  const std::string name(host);
  const bool ip = IsIpLiteral(name);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return refused(PathCheck::UnusableInput);
    }
  } else {
    // Names come from subjectAltName only, as current browsers and TLS
    // libraries do, and a wildcard stands for one whole label ("*.example.com",
    // never "f*.example.com").
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (name.empty() || X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
      return refused(PathCheck::UnusableInput);
    }
  }

  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    PathRefusal refusal = refused(PathCheck::Validation, code, X509_STORE_CTX_get_error_depth(ctx.get()));
    X509* const cert = X509_STORE_CTX_get_current_cert(ctx.get());
    if (IsValidityPeriodError(code) && checkTime && cert != nullptr) {
      refusal.checkedAt = *checkTime;
      refusal.validFrom = CertificateTime(X509_get0_notBefore(cert));
      refusal.validUntil = CertificateTime(X509_get0_notAfter(cert));
    }
    return refusal;
  }
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  if (const PathCheck keys = KeysOnPath(path); keys != PathCheck::None) return refused(keys);
  if (!HostWithinNameConstraints(path, name, ip)) {
    return refused(PathCheck::NameConstraints);
  }
  // OpenSSL lets a wildcard stand for a label under any name of two labels or
  // more, so "*.co.uk" would cover every site in .co.uk. Like the browsers, a
  // wildcard over a public suffix counts for nothing here; the host must then
  // be named exactly by another entry.
  if (IsWildcardOverPublicSuffix(X509_VERIFY_PARAM_get0_peername(param)) &&
      X509_check_host(leaf, name.data(), name.size(),
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    return refused(PathCheck::WildcardOverPublicSuffix);
  }
  return {};
}

}  // namespace

std::optional<std::time_t> CertificateTime(const ASN1_TIME* time) {
  // ASN1_TIME_diff reads both times' fields and counts whole days between
  // them on OpenSSL's own calendar, which spans every year an ASN.1 time can
  // hold.
  static const Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (time == nullptr || !epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) return std::nullopt;
  return static_cast<std::time_t>(days) * 86400 + seconds;
}

PathRefusal VerifyPathToAnchor(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates,
                               std::string_view host) {
  PathRefusal refusal = VerifyAt(leaf, anchor, intermediates, host, std::time(nullptr));
  if (refusal.check != PathCheck::Validation || !IsValidityPeriodError(refusal.verifyError)) return refusal;
  // OpenSSL stops at the first fault, and checks a certificate's dates
  // before the signature of the one below it: a date fault can hide any
  // other. The path is refused for its dates alone only when, without them,
  // it is valid in every respect; otherwise the other fault is the reason.
  const PathRefusal undated = VerifyAt(leaf, anchor, intermediates, host, std::nullopt);
  if (undated.check != PathCheck::None) return undated;
  refusal.check = PathCheck::ValidityPeriod;
  return refusal;
}

}  // namespace platform
