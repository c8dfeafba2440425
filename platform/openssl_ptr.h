#pragma once

// Ownership of OpenSSL objects: one unique_ptr per object, freed by the
// library's own free function. Whoever needs to share an object (test
// chains copied into many tables) converts the unique_ptr into a shared_ptr,
// which keeps this same deleter. The owners below are those of the objects
// the product itself makes; the tests add their own
// (tests/support/openssl_objects.h).

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform {

// Frees an owned object with the library's function for its type.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

namespace openssl_free {
// The stack functions are macros over OPENSSL_sk_*, so they need a named
// function to stand as a template argument. The stack owns only itself, not
// the certificates in it.
inline void X509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
}  // namespace openssl_free

using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using GeneralNamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using NameConstraintsPtr = OpenSslPtr<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509StackPtr = OpenSslPtr<STACK_OF(X509), openssl_free::X509Stack>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

}  // namespace platform
