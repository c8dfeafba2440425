#include "platform/x509_path.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>

namespace platform {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

}  // namespace

bool IsIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::vector<std::uint8_t> SubjectPublicKeyInfoDer(X509* cert) {
  // A certificate decoded from DER re-encodes its SubjectPublicKeyInfo to the
  // same bytes that stand in the certificate.
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return {};
  const int length = i2d_X509_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(key, &out) != length) return {};
  return der;
}

Error VerifyPathToAnchor(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates, std::string_view host) {
  if (leaf == nullptr || anchor == nullptr) return Error::New("no certificate to verify");

  // A store that holds nothing but the anchor: neither the system's roots nor
  // any default location is loaded.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), CertStackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1) {
    return Error::New("out of memory preparing certificate verification");
  }
  for (X509* cert : intermediates) {
    if (sk_X509_push(untrusted.get(), cert) <= 0) return Error::New("out of memory preparing certificate verification");
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return Error::New("cannot initialise certificate verification");
  }

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The anchor may be an intermediate rather than a self-signed root: the path
  // ends at the pinned certificate, whatever issued it.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The leaf must be fit for a TLS server, with the extended key usage checks
  // that come with that purpose.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name(host);
  if (IsIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Error::New("invalid IP address " + name);
  } else {
    // Names come from subjectAltName only, as current browsers and TLS
    // libraries do, and a wildcard stands for one whole label ("*.example.com",
    // never "f*.example.com").
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (name.empty() || X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
      return Error::New("invalid host name " + name);
    }
  }

  if (X509_verify_cert(ctx.get()) == 1) return {};
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

}  // namespace platform
