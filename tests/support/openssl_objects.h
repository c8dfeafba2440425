#pragma once

// Owners of the OpenSSL objects that only the tests make: keys being
// generated, certificates being built, and the raw TLS peer's context and
// connection. Each is platform::OpenSslPtr, freed by the library's own free
// function like every owner of the product's.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/openssl_ptr.h"

namespace testsupport {

using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using BignumPtr = platform::OpenSslPtr<BIGNUM, BN_free>;
using EvpPkeyPtr = platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = platform::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using SslCtxPtr = platform::OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = platform::OpenSslPtr<SSL, SSL_free>;
using X509ExtensionPtr = platform::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509NamePtr = platform::OpenSslPtr<X509_NAME, X509_NAME_free>;

}  // namespace testsupport
