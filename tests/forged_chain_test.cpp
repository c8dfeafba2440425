// The pin check against chains an interceptor could present. Every chain in
// the dial tables is presented by a real TLS server on 127.0.0.1 and driven
// through the pinned dial (by a name only where a row is about the name sent
// in the handshake); cases that need a DNS host, or a chain a TLS server
// refuses to load, go to pinCheck directly. Zero false accepts is the bar, and
// every refused row also names the reason it is refused for, so that a row
// refused for some other reason than the one it is about fails.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/openssl_ptr.h"
#include "testpardaloxconn/pinned_dialer.h"
#include "tests/support/cert_factory.h"
#include "tests/support/chains.h"
#include "tests/support/files.h"
#include "tests/support/openssl_objects.h"
#include "tests/support/private_network.h"
#include "tests/support/tls_test_server.h"

namespace pardalox {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PinVerdict and outside the anonymous one below. It shapes the text of a failed EXPECT_EQ and
// has no part in whether two verdicts are equal.
void PrintTo(const PinVerdict& verdict, std::ostream* os) {
  using platform::PathCheck;
  // kAccepted and kNothingPinned hold the same empty refusal and differ in pinnedFound alone, so
  // this test has to come before the switch. Without it the two would print alike and a failed row
  // could not be read.
  if (!verdict.pinnedFound) {
    *os << "nothing pinned";
    return;
  }
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when PathCheck gains a value. Until a case is added, such a value prints as empty text.
  switch (verdict.refusal.check) {
    case PathCheck::None:
      *os << "passed";
      break;
    case PathCheck::UnusableInput:
      *os << "unusable input";
      break;
    // The code is printed both as a number and as OpenSSL's text, because tables name the constant
    // and logs show the number. Invalid(X509_V_ERR_CERT_SIGNATURE_FAILURE, 1) prints as validation
    // error 7 (certificate signature failure) at depth 1.
    case PathCheck::Validation:
      *os << "validation error " << verdict.refusal.verifyError << " ("
          << X509_verify_cert_error_string(verdict.refusal.verifyError) << ") at depth " << verdict.refusal.depth;
      break;
    // The time of the check is printed as raw epoch seconds, the two limits as UTC text. In a
    // failed comparison from ExpectDials it reads 0 on both sides when both are date refusals,
    // since the expected value holds 0 and the actual one is set to 0 before comparing.
    case PathCheck::ValidityPeriod:
      *os << "outside the validity period (" << X509_verify_cert_error_string(verdict.refusal.verifyError)
          << ") at depth " << verdict.refusal.depth << ": checked at " << verdict.refusal.checkedAt << ", valid "
          << pardalox::UtcText(verdict.refusal.validFrom) << " to " << pardalox::UtcText(verdict.refusal.validUntil);
      break;
    case PathCheck::DsaKey:
      *os << "DSA key on the path";
      break;
    case PathCheck::NameConstraints:
      *os << "host outside the name constraints";
      break;
    case PathCheck::WildcardOverPublicSuffix:
      *os << "wildcard over a public suffix";
      break;
  }
}

}  // namespace pardalox

namespace {

using namespace std::chrono_literals;
using pardalox::Fingerprint;
using pardalox::Fingerprints;
using pardalox::PinVerdict;
using platform::PathCheck;
using testsupport::Ca;
using testsupport::Cert;
using testsupport::CertSpec;
using testsupport::Dated;
using testsupport::EpochOf;
using testsupport::GenerateKey;
using testsupport::Issue;
using testsupport::IssueWithKey;
using testsupport::KeyType;
using testsupport::Pin;
using testsupport::SelfSigned;
using testsupport::ServerFor;

// The verdicts a row expects.
const PinVerdict kAccepted{true, {}};
const PinVerdict kNothingPinned{false, {}};
// OpenSSL's own path validation refused the path with this X509_V_ERR_* code,
// for the certificate at depth on the path (0: the leaf).
PinVerdict Invalid(int verifyError, int depth) { return PinVerdict{true, {PathCheck::Validation, verifyError, depth}}; }
// The leaf does not name the dialled host.
const PinVerdict kNotForAddress = Invalid(X509_V_ERR_IP_ADDRESS_MISMATCH, 0);
const PinVerdict kNotForName = Invalid(X509_V_ERR_HOSTNAME_MISMATCH, 0);
// The path is valid but for the dates of cert, at depth on the path: a
// refusal that names the time of the check (compared apart) and cert's
// validity period.
PinVerdict OutOfDate(int verifyError, int depth, const Cert& cert) {
  return PinVerdict{true,
                    {PathCheck::ValidityPeriod, verifyError, depth, 0, EpochOf(X509_get0_notBefore(cert.x509.get())),
                     EpochOf(X509_get0_notAfter(cert.x509.get()))}};
}
// One of the rules added to OpenSSL's validation refused it.
PinVerdict Refused(PathCheck check) { return PinVerdict{true, {check, X509_V_OK}}; }

// The first list of ServerFor holds IP addresses and the second DNS names. This is the starting
// point for the leaves that go through the loopback dial, so a case built on it differs from a
// good leaf just in what it changes.
CertSpec ServerAt127() { return ServerFor({"127.0.0.1"}); }

// The period ended a day ago and lasted a day. The wide margin keeps the certificate expired
// however long the run takes, and whatever small steps the clock makes meanwhile; NotYetValid
// mirrors it with a start a day ahead.
CertSpec Expired(CertSpec spec) { return Dated(std::move(spec), -48h, -24h); }
CertSpec NotYetValid(CertSpec spec) { return Dated(std::move(spec), 24h, 48h); }

// The list is replaced, not extended: WithEku(ServerAt127(), {"clientAuth"}) leaves a leaf without
// serverAuth. An empty list makes the leaf without the extension, which counts as unrestricted and
// is accepted.
CertSpec WithEku(CertSpec spec, std::vector<std::string> eku) {
  spec.extendedKeyUsage = std::move(eku);
  return spec;
}

CertSpec PublicRoot(const std::string& name) {
  CertSpec spec = Ca(name);
  // RFC 5280 lets a self-signed certificate leave this extension out, because it would merely
  // point back at its own key. Strict validation has to tolerate that at the top of a path, which
  // the row with publicEcRoot pinned exercises.
  spec.authorityKeyIdentifier = false;
  return spec;
}

CertSpec PublicIntermediate(const std::string& name) {
  // A path length of 0 still allows leaves directly below, but no further CA. serverAuth has to be
  // in the list, since OpenSSL applies the extended key usage of a CA to the whole path:
  // clientAuthIntermediate, which lacks it, is refused at depth 1.
  CertSpec spec = WithEku(Ca(name, 0), {"serverAuth", "clientAuth"});
  // This replaces the key usage bits as a whole, so keyCertSign has to be named again. A CA whose
  // key usage lacks that bit may not sign certificates, and the leaves below it would be refused.
  spec.keyUsageBits = {"digitalSignature", "keyCertSign", "cRLSign"};
  return spec;
}

// The same certificate with its signature made again by issuer's key over md.
Cert Resigned(const Cert& cert, const Cert& issuer, const EVP_MD* md) {
  // Signing works on a duplicate because X509_sign changes the object it is given. The original
  // has to keep its own signature: leaf goes on being used in other rows after sha1Leaf is made
  // from it.
  platform::X509Ptr copy(X509_dup(cert.x509.get()));
  // X509_sign returns the size of the signature, or 0 on failure, hence the comparison with 0. The
  // test of copy comes first so that a failed duplication does not reach the signing call.
  if (!copy || X509_sign(copy.get(), issuer.key.get(), md) <= 0) throw std::runtime_error("cannot re-sign");
  // The subject's key goes along unchanged, so the result can issue certificates in its turn.
  // sha1Root and sha1Intermediate both do so in MakePki.
  return Cert{testsupport::CertPtr(std::move(copy)), cert.key};
}

// RSA with 1024 bits gives about 80 bits of security and RSA with 2048 bits about 112. The check
// refuses the first and accepts the second, so this key lies just on the wrong side of the limit.
testsupport::KeyPtr WeakRsaKey() {
  // EVP_PKEY_Q_keygen takes the size as a variadic argument and reads it back as a size_t. A plain
  // 1024 would be passed as an int, which is undefined behaviour, so the cast has to stay.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024));
  if (key == nullptr) throw std::runtime_error("cannot make an RSA-1024 key");
  return testsupport::KeyPtr(testsupport::EvpPkeyPtr(key));
}

// Every certificate the cases use, made once.
struct Pki {
  // The genuine hierarchy: root -> intermediate -> leaf for 127.0.0.1.
  Cert root, intermediate, leaf;
  // A longer genuine chain: root -> int1 -> int2 -> deepLeaf.
  Cert int1, int2, deepLeaf;
  // The intermediate's subject and key, also signed by another root.
  Cert crossRoot, crossIntermediate;
  // Unrelated certificates to mix into chains, one of them named like the intermediate.
  Cert unrelatedRoot, unrelatedLeaf, decoyIntermediate;
  Cert selfSignedLeaf, multiSanLeaf, noEkuLeaf, dualEkuLeaf;
  Cert rsaIntermediate, leafUnderRsaIntermediate, p384Root, leafUnderP384Root;
  // The limit is met exactly here: pathLen 1 permits one CA between root and leaf, and the leaf
  // does not count. The case beyond a limit is pathLen0Root with intA and intB below it.
  Cert pathLen1Root, intUnderPathLen1Root, leafUnderPathLen1Root;
  // Shaped as `openssl req -x509` and public CAs make them: roots without an
  // authority key identifier, intermediates with pathLen 0 and EKU, an RSA
  // leaf in the classic form and an ECDSA leaf as issued now (empty subject,
  // critical subjectAltName, no subject key identifier).
  Cert reqX509Leaf;
  // The row for this hierarchy presents leaf and intermediate without the root, and pins the
  // intermediate. The path therefore has to end at a certificate that is not self-signed.
  Cert publicRsaRoot, publicRsaIntermediate, publicRsaLeaf;
  Cert publicEcRoot, publicEcIntermediate, publicEcLeaf;

  // Interception and forgery.
  Cert interceptorRoot, interceptorLeaf;
  // The impostor root shares the subject of root but has a key of its own, and its leaf is
  // correctly signed by that key. A check that matched issuers by name alone would take it for the
  // pinned root.
  Cert sameNameRoot, leafUnderSameNameRoot;
  // In the first the forged signature is on the leaf, so the refusal is at depth 0. In the second
  // pair the leaf is properly signed by the forged intermediate, so the fault is one step up, at
  // depth 1.
  Cert forgedLeaf, forgedIntermediate, leafUnderForgedIntermediate;
  // These intermediates carry the pinned intermediate's name and are truly signed by root, but
  // hold keys of another type. With the intermediate pinned nothing in the chain matches, so the
  // subject name must not count as a match.
  Cert p384Impostor, leafUnderP384Impostor, rsaImpostor, leafUnderRsaImpostor;

  // Names that are not 127.0.0.1.
  Cert otherHostLeaf, dnsOnlyLeaf, dnsWildcardIpLeaf, dnsStarLeaf, dnsLastOctetWildcardLeaf, ipAsDnsLeaf;
  Cert cnOnlyLeaf, unspecifiedIpLeaf;

  // Dates.
  Cert expiredLeaf, futureLeaf;
  // The certificates above and below the dated one are within their periods, so the refusal can
  // point to one depth only and the expected limits can come from one certificate only.
  Cert expiredIntermediate, leafUnderExpiredIntermediate, futureIntermediate, leafUnderFutureIntermediate;
  Cert expiredRoot, intUnderExpiredRoot, leafUnderExpiredRoot;
  Cert futureRoot, intUnderFutureRoot, leafUnderFutureRoot;
  // The whole genuine hierarchy past its period, and not yet in it, as a
  // clock ahead or behind sees it; an interceptor's chain and a forged leaf
  // of the same age.
  Cert pastRoot, pastIntermediate, pastLeaf, futureWholeRoot, futureWholeLeaf;
  // The forged leaf has two faults at once, its dates and a signature by the wrong key. It must
  // come out as a forgery, because a report of dates alone would tell the user that the server is
  // genuine.
  Cert pastInterceptorRoot, pastInterceptorLeaf, forgedLeafUnderPastIntermediate;

  // Constraints.
  Cert nonCaIssuer, leafUnderNonCa;
  // With two CAs below a limit of 0 the root's rule is broken, and the refusal names the
  // certificate that sets the limit: leaf 0, intB 1, intA 2, pathLen0Root 3.
  Cert pathLen0Root, intA, intB, leafUnderPathLen0Root;
  // The same limit set by an intermediate instead of the root: leaf 0, subIntermediate 1,
  // pathLen0Intermediate 2, so the refusal is at depth 2. The limit has to hold although the pin
  // ends the path right there.
  Cert pathLen0Intermediate, subIntermediate, leafUnderSubIntermediate;
  Cert clientAuthLeaf, codeSigningLeaf, clientAuthIntermediate, leafUnderClientAuthIntermediate;
  // Breaks a rule of RFC 5280 that only OpenSSL's strict mode enforces.
  Cert emptySubjectNonCriticalSanLeaf;
  // Permits pardalox.test and 127.0.0.0/8 but excludes bar.pardalox.test.
  Cert constrainedIntermediate, wildcardUnderConstraint, leafUnderConstraint;
  // The same DSA certificate serves two rows. Standing beside the path it does no harm, while as
  // the issuer of the leaf it is refused, which shows that the rule looks at the path and not at
  // everything presented.
  Cert dsaIntermediate, leafUnderDsaIntermediate;

  // DNS names for the direct checks.
  Cert wwwLeaf, wildcardLeaf, partialWildcardLeaf, suffixWildcardLeaf, innerWildcardLeaf, tldWildcardLeaf,
      cnOnlyWwwLeaf, publicSuffixWildcardLeaf, publicSuffixWildcardAndExactLeaf, privateSuffixWildcardLeaf, ipv6Leaf;

  // Weak signatures and keys under the genuine intermediates.
  Cert sha256ResignedLeaf, sha1Leaf, md5Leaf, rsa1024Leaf;
  // An old-style root: self-signed with SHA-1, and a weak root.
  Cert sha1Root, intUnderSha1Root, leafUnderSha1Root, rsa1024Root, leafUnderRsa1024Root;
  Cert sha1Intermediate, leafUnderSha1Intermediate;
};

// Tests share one set through a reference, since making the RSA and DSA keys is slow. They must
// not alter it.
const Pki& MakePki() {
  // A function-local static is built on the first call, and by one thread even if several arrive
  // together. If a helper throws, the static stays unset, so that test fails and the next one that
  // calls MakePki tries again.
  static const Pki pki = [] {
    // The members start out empty and are filled in order, so an issuer has to be assigned before
    // anything it signs. Moving a line above the one that makes its issuer would hand Issue an
    // empty certificate and key.
    Pki p;
    p.root = SelfSigned(Ca("Pardalox Test Root"), GenerateKey());
    p.intermediate = Issue(Ca("Pardalox Test Intermediate"), GenerateKey(), p.root);
    // A fresh key certified by the genuine intermediate.
    const auto underIntermediate = [&p](const CertSpec& spec) { return Issue(spec, GenerateKey(), p.intermediate); };
    p.leaf = underIntermediate(ServerAt127());

    p.int1 = Issue(Ca("Pardalox Test Intermediate 1"), GenerateKey(), p.root);
    p.int2 = Issue(Ca("Pardalox Test Intermediate 2"), GenerateKey(), p.int1);
    p.deepLeaf = Issue(ServerAt127(), GenerateKey(), p.int2);

    p.crossRoot = SelfSigned(Ca("Pardalox Cross Root"), GenerateKey());
    // The subject and key are those of intermediate, and only the issuer differs. Both the issuer
    // name and the signature of leaf therefore fit either certificate, and the path can go up to
    // root or to crossRoot.
    p.crossIntermediate = Issue(Ca("Pardalox Test Intermediate"), p.intermediate.key, p.crossRoot);

    p.unrelatedRoot = SelfSigned(Ca("Unrelated Root"), GenerateKey());
    p.unrelatedLeaf = Issue(ServerAt127(), GenerateKey(), p.unrelatedRoot);
    // The name is the intermediate's but the key is fresh, so the signature of leaf does not
    // verify under it. Placed before the real one in the chain, it shows that path building does
    // not settle for the first certificate with a matching name.
    p.decoyIntermediate = Issue(Ca("Pardalox Test Intermediate"), GenerateKey(), p.unrelatedRoot);
    p.selfSignedLeaf = SelfSigned(ServerAt127(), GenerateKey());
    p.multiSanLeaf = underIntermediate(ServerFor({"127.0.0.2", "127.0.0.1"}, {"connect.pardalox.test"}));
    p.noEkuLeaf = underIntermediate(WithEku(ServerAt127(), {}));
    p.dualEkuLeaf = underIntermediate(WithEku(ServerAt127(), {"clientAuth", "serverAuth"}));
    p.rsaIntermediate = Issue(Ca("Pardalox RSA Intermediate"), GenerateKey(KeyType::Rsa2048), p.root);
    p.leafUnderRsaIntermediate = Issue(ServerAt127(), GenerateKey(), p.rsaIntermediate);
    p.p384Root = SelfSigned(Ca("Pardalox P-384 Root"), GenerateKey(KeyType::EcP384));
    p.leafUnderP384Root = Issue(ServerAt127(), GenerateKey(), p.p384Root);
    p.pathLen1Root = SelfSigned(Ca("Pardalox PathLen 1 Root", 1), GenerateKey());
    p.intUnderPathLen1Root = Issue(Ca("Pardalox PathLen 1 Intermediate"), GenerateKey(), p.pathLen1Root);
    p.leafUnderPathLen1Root = Issue(ServerAt127(), GenerateKey(), p.intUnderPathLen1Root);

    CertSpec reqX509 = ServerAt127();
    reqX509.commonName = "127.0.0.1";
    // A leaf may be a CA by its basic constraints and still serve TLS when it is pinned itself.
    // With neither key usage nor extended key usage present, nothing else in it restricts its use.
    reqX509.isCA = true;
    reqX509.keyUsage = false;
    reqX509.extendedKeyUsage = {};
    p.reqX509Leaf = SelfSigned(reqX509, GenerateKey());
    p.publicRsaRoot = SelfSigned(PublicRoot("Pardalox Public RSA Root"), GenerateKey(KeyType::Rsa2048));
    p.publicRsaIntermediate =
        Issue(PublicIntermediate("Pardalox Public RSA CA"), GenerateKey(KeyType::Rsa2048), p.publicRsaRoot);
    CertSpec classicLeaf = WithEku(ServerAt127(), {"serverAuth", "clientAuth"});
    classicLeaf.commonName = "127.0.0.1";
    p.publicRsaLeaf = Issue(classicLeaf, GenerateKey(KeyType::Rsa2048), p.publicRsaIntermediate);
    p.publicEcRoot = SelfSigned(PublicRoot("Pardalox Public ECC Root"), GenerateKey(KeyType::EcP384));
    p.publicEcIntermediate =
        Issue(PublicIntermediate("Pardalox Public ECC CA"), GenerateKey(KeyType::EcP384), p.publicEcRoot);
    CertSpec currentLeaf = ServerAt127();
    currentLeaf.commonName.clear();
    // RFC 5280 requires the subjectAltName to be critical when the subject is empty, since it is
    // then the sole name. emptySubjectNonCriticalSanLeaf also has an empty subject but leaves this
    // flag unset, and is refused for that.
    currentLeaf.subjectAltNameCritical = true;
    currentLeaf.subjectKeyIdentifier = false;
    currentLeaf.keyUsageBits = {"digitalSignature"};
    p.publicEcLeaf = Issue(currentLeaf, GenerateKey(), p.publicEcIntermediate);

    p.interceptorRoot = SelfSigned(Ca("Inspection Appliance CA"), GenerateKey());
    p.interceptorLeaf = Issue(ServerAt127(), GenerateKey(), p.interceptorRoot);
    p.sameNameRoot = SelfSigned(Ca("Pardalox Test Root"), GenerateKey());
    p.leafUnderSameNameRoot = Issue(ServerAt127(), GenerateKey(), p.sameNameRoot);
    // The third argument supplies the issuer's name and the fourth the key that really signs. The
    // leaf thus claims to come from intermediate, while the signature is the interceptor's and
    // does not verify under the intermediate's key.
    p.forgedLeaf = IssueWithKey(ServerAt127(), GenerateKey(), p.intermediate, p.interceptorRoot.key);
    p.forgedIntermediate = IssueWithKey(Ca("Pardalox Test Intermediate"), GenerateKey(), p.root, p.interceptorRoot.key);
    p.leafUnderForgedIntermediate = Issue(ServerAt127(), GenerateKey(), p.forgedIntermediate);
    p.p384Impostor = Issue(Ca("Pardalox Test Intermediate"), GenerateKey(KeyType::EcP384), p.root);
    p.leafUnderP384Impostor = Issue(ServerAt127(), GenerateKey(), p.p384Impostor);
    p.rsaImpostor = Issue(Ca("Pardalox Test Intermediate"), GenerateKey(KeyType::Rsa2048), p.root);
    p.leafUnderRsaImpostor = Issue(ServerAt127(), GenerateKey(), p.rsaImpostor);

    p.otherHostLeaf = underIntermediate(ServerFor({"127.0.0.2"}));
    p.dnsOnlyLeaf = underIntermediate(ServerFor({}, {"connect.pardalox.test"}));
    p.dnsWildcardIpLeaf = underIntermediate(ServerFor({}, {"*.0.0.1"}));
    p.dnsStarLeaf = underIntermediate(ServerFor({}, {"*"}));
    p.dnsLastOctetWildcardLeaf = underIntermediate(ServerFor({}, {"127.0.0.*"}));
    p.ipAsDnsLeaf = underIntermediate(ServerFor({}, {"127.0.0.1"}));
    // Both name lists are empty, so the address appears in the common name and nowhere else. A
    // check that fell back to the common name would accept this leaf.
    CertSpec cnOnly = ServerFor({});
    cnOnly.commonName = "127.0.0.1";
    p.cnOnlyLeaf = underIntermediate(cnOnly);
    p.unspecifiedIpLeaf = underIntermediate(ServerFor({"0.0.0.0"}));

    p.expiredLeaf = underIntermediate(Expired(ServerAt127()));
    p.futureLeaf = underIntermediate(NotYetValid(ServerAt127()));
    p.expiredIntermediate = Issue(Expired(Ca("Pardalox Expired Intermediate")), GenerateKey(), p.root);
    p.leafUnderExpiredIntermediate = Issue(ServerAt127(), GenerateKey(), p.expiredIntermediate);
    p.futureIntermediate = Issue(NotYetValid(Ca("Pardalox Future Intermediate")), GenerateKey(), p.root);
    p.leafUnderFutureIntermediate = Issue(ServerAt127(), GenerateKey(), p.futureIntermediate);
    p.expiredRoot = SelfSigned(Expired(Ca("Pardalox Expired Root")), GenerateKey());
    p.intUnderExpiredRoot = Issue(Ca("Pardalox Under Expired Root"), GenerateKey(), p.expiredRoot);
    p.leafUnderExpiredRoot = Issue(ServerAt127(), GenerateKey(), p.intUnderExpiredRoot);
    p.futureRoot = SelfSigned(NotYetValid(Ca("Pardalox Future Root")), GenerateKey());
    p.intUnderFutureRoot = Issue(Ca("Pardalox Under Future Root"), GenerateKey(), p.futureRoot);
    p.leafUnderFutureRoot = Issue(ServerAt127(), GenerateKey(), p.intUnderFutureRoot);
    p.pastRoot = SelfSigned(Expired(Ca("Pardalox Past Root")), GenerateKey());
    p.pastIntermediate = Issue(Expired(Ca("Pardalox Past Intermediate")), GenerateKey(), p.pastRoot);
    p.pastLeaf = Issue(Expired(ServerAt127()), GenerateKey(), p.pastIntermediate);
    p.futureWholeRoot = SelfSigned(NotYetValid(Ca("Pardalox Future Whole Root")), GenerateKey());
    p.futureWholeLeaf = Issue(NotYetValid(ServerAt127()), GenerateKey(), p.futureWholeRoot);
    p.pastInterceptorRoot = SelfSigned(Expired(Ca("Inspection Appliance CA")), GenerateKey());
    p.pastInterceptorLeaf = Issue(Expired(ServerAt127()), GenerateKey(), p.pastInterceptorRoot);
    // The leaf is dated in the past like its issuer, so that the dates refuse the path first. Had
    // the leaf been current, the row would still hit the issuer's dates, but not those of both
    // certificates.
    p.forgedLeafUnderPastIntermediate =
        IssueWithKey(Expired(ServerAt127()), GenerateKey(), p.pastIntermediate, p.interceptorRoot.key);

    // No keyUsage at all, so that only basicConstraints CA:FALSE stands
    // between this certificate and issuing others.
    CertSpec notCa;
    notCa.commonName = "Pardalox Not A CA";
    notCa.keyUsage = false;
    p.nonCaIssuer = underIntermediate(notCa);
    p.leafUnderNonCa = Issue(ServerAt127(), GenerateKey(), p.nonCaIssuer);
    p.pathLen0Root = SelfSigned(Ca("Pardalox PathLen 0 Root", 0), GenerateKey());
    p.intA = Issue(Ca("Pardalox PathLen Intermediate A"), GenerateKey(), p.pathLen0Root);
    p.intB = Issue(Ca("Pardalox PathLen Intermediate B"), GenerateKey(), p.intA);
    p.leafUnderPathLen0Root = Issue(ServerAt127(), GenerateKey(), p.intB);
    p.pathLen0Intermediate = Issue(Ca("Pardalox PathLen 0 Intermediate", 0), GenerateKey(), p.root);
    p.subIntermediate = Issue(Ca("Pardalox Sub Intermediate"), GenerateKey(), p.pathLen0Intermediate);
    p.leafUnderSubIntermediate = Issue(ServerAt127(), GenerateKey(), p.subIntermediate);
    p.clientAuthLeaf = underIntermediate(WithEku(ServerAt127(), {"clientAuth"}));
    p.codeSigningLeaf = underIntermediate(WithEku(ServerAt127(), {"codeSigning", "emailProtection"}));
    p.clientAuthIntermediate =
        Issue(WithEku(Ca("Pardalox Client Intermediate"), {"clientAuth"}), GenerateKey(), p.root);
    p.leafUnderClientAuthIntermediate = Issue(ServerAt127(), GenerateKey(), p.clientAuthIntermediate);
    CertSpec emptySubject = ServerAt127();
    emptySubject.commonName.clear();
    p.emptySubjectNonCriticalSanLeaf = underIntermediate(emptySubject);
    CertSpec constrained = Ca("Pardalox Constrained Intermediate");
    constrained.permittedSubtrees = {"DNS:pardalox.test", "IP:127.0.0.0/255.0.0.0"};
    constrained.excludedSubtrees = {"DNS:bar.pardalox.test"};
    p.constrainedIntermediate = Issue(constrained, GenerateKey(), p.root);
    // The wildcard itself lies in the permitted subtree and is not inside the excluded one, so
    // comparing the certificate's names finds nothing wrong. Dialling bar.pardalox.test is what
    // brings the excluded name in, and so the host has to be tested against the constraints too.
    p.wildcardUnderConstraint = Issue(ServerFor({}, {"*.pardalox.test"}), GenerateKey(), p.constrainedIntermediate);
    p.leafUnderConstraint = Issue(ServerAt127(), GenerateKey(), p.constrainedIntermediate);
    p.dsaIntermediate = Issue(Ca("Pardalox DSA Intermediate"), GenerateKey(KeyType::Dsa2048), p.root);
    p.leafUnderDsaIntermediate = Issue(ServerAt127(), GenerateKey(), p.dsaIntermediate);

    p.wwwLeaf = underIntermediate(ServerFor({}, {"www.pardalox.test"}));
    p.wildcardLeaf = underIntermediate(ServerFor({}, {"*.pardalox.test"}));
    p.partialWildcardLeaf = underIntermediate(ServerFor({}, {"w*.pardalox.test"}));
    p.suffixWildcardLeaf = underIntermediate(ServerFor({}, {"*w.pardalox.test"}));
    p.innerWildcardLeaf = underIntermediate(ServerFor({}, {"www.*.test"}));
    p.tldWildcardLeaf = underIntermediate(ServerFor({}, {"*.test"}));
    CertSpec cnWww = ServerFor({});
    cnWww.commonName = "www.pardalox.test";
    p.cnOnlyWwwLeaf = underIntermediate(cnWww);
    p.publicSuffixWildcardLeaf = underIntermediate(ServerFor({}, {"*.co.uk"}));
    // The exact name beside the wildcard makes the outcome depend on the host: pardalox.co.uk is
    // accepted through its own entry, while other.co.uk is covered by the wildcard alone and
    // refused.
    p.publicSuffixWildcardAndExactLeaf = underIntermediate(ServerFor({}, {"*.co.uk", "pardalox.co.uk"}));
    p.privateSuffixWildcardLeaf = underIntermediate(ServerFor({}, {"*.github.io"}));
    p.ipv6Leaf = underIntermediate(ServerFor({"::1"}));

    // This is the control for the re-signed leaves. It goes through the same steps with a strong
    // digest and is accepted, so the refusal of sha1Leaf comes from the digest and not from
    // signing again.
    p.sha256ResignedLeaf = Resigned(p.leaf, p.intermediate, EVP_sha256());
    p.sha1Leaf = Resigned(p.leaf, p.intermediate, EVP_sha1());
    // The MD5 leaf comes from the RSA intermediate because X.509 has no signature algorithm that
    // joins ECDSA with MD5.
    p.md5Leaf = Resigned(p.leafUnderRsaIntermediate, p.rsaIntermediate, EVP_md5());
    p.rsa1024Leaf = Issue(ServerAt127(), WeakRsaKey(), p.intermediate);
    const Cert sha256Root = SelfSigned(Ca("Pardalox SHA-1 Root"), GenerateKey(KeyType::Rsa2048));
    // The root is its own issuer, so it signs itself again with the key it already has. The
    // certificates below are issued normally, and the weak digest is confined to the root's own
    // signature.
    p.sha1Root = Resigned(sha256Root, sha256Root, EVP_sha1());
    p.intUnderSha1Root = Issue(Ca("Pardalox Under SHA-1 Root"), GenerateKey(), p.sha1Root);
    p.leafUnderSha1Root = Issue(ServerAt127(), GenerateKey(), p.intUnderSha1Root);
    p.rsa1024Root = SelfSigned(Ca("Pardalox RSA-1024 Root"), WeakRsaKey());
    p.leafUnderRsa1024Root = Issue(ServerAt127(), GenerateKey(), p.rsa1024Root);
    // The weak signature here is the one root puts on the intermediate; the leaf below gets a
    // normal one. Whether it matters depends on where the pin ends the path.
    p.sha1Intermediate = Resigned(Issue(Ca("Pardalox SHA-1 Intermediate"), GenerateKey(), p.root), p.root, EVP_sha1());
    p.leafUnderSha1Intermediate = Issue(ServerAt127(), GenerateKey(), p.sha1Intermediate);
    return p;
  }();
  return pki;
}

// The pointers are borrowed and no reference is taken, so chain has to outlive the result. Order
// is kept, with the leaf first, and an empty chain gives an empty list.
std::vector<X509*> Raw(const std::vector<Cert>& chain) {
  std::vector<X509*> certs;
  for (const Cert& c : chain) certs.push_back(c.x509.get());
  return certs;
}

struct DialCase {
  const char* name;
  std::vector<Cert> chain;  // presented exactly so, leaf first
  Fingerprints pins;
  PinVerdict why = kAccepted;  // the pin check's verdict, the reason for a refusal
  // Set: the server hosts this DNS name beside a default name, as a shared
  // front end does, and presents chain only to a client that names it in the
  // handshake (SNI); any other client gets the interception chain. The row
  // dials this name, which a hosts file of its own lists for 127.0.0.1.
  const char* serverName = nullptr;
};

// A private network and mount namespace (see PrivateNetwork) whose hosts file
// lists host for 127.0.0.1 and whose one name server, on 127.0.0.1, is not
// there: the name is answered from the hosts file alone.
class NameOnLoopback {
 public:
  explicit NameOnLoopback(const std::string& host)
      : scratch_(std::filesystem::temp_directory_path() / ("pardalox-forged-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(scratch_);
    testsupport::WriteFile((scratch_ / "resolv.conf").string(), "nameserver 127.0.0.1\n");
    testsupport::WriteFile((scratch_ / "hosts").string(), "127.0.0.1 " + host + "\n");
    network_.emplace((scratch_ / "resolv.conf").string(), (scratch_ / "hosts").string());
  }
  ~NameOnLoopback() {
    network_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  NameOnLoopback(const NameOnLoopback&) = delete;
  NameOnLoopback& operator=(const NameOnLoopback&) = delete;

 private:
  std::filesystem::path scratch_;
  std::optional<testsupport::PrivateNetwork> network_;
};

testsupport::ConnectionPlan PlanOf(const DialCase& c) {
  if (c.serverName == nullptr) return testsupport::Presenting(c.chain);
  const Pki& p = MakePki();
  testsupport::ConnectionPlan plan = testsupport::Presenting({p.interceptorLeaf, p.interceptorRoot});
  plan.serverName = c.serverName;
  plan.forServerName = testsupport::Presenting(c.chain).presented;
  return plan;
}

// Presents each chain from a server of its own on 127.0.0.1 and dials it. An
// accepted chain gives a connection. A chain up to the pinned certificate
// that only its dates refuse gives the error that names them, which is not a
// mismatch; any other is errCertMismatch itself, with its exact text. A
// refused chain gives no connection. Either way the pin check's verdict
// beside the result is the row's.
void ExpectDials(const std::vector<DialCase>& cases) {
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NameOnLoopback> named;
    if (c.serverName != nullptr) {
      if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) {
        std::cout << "[  SKIPPED ] row \"" << c.name << "\": " << why << '\n';
        continue;
      }
      named.emplace(c.serverName);
    }
    testsupport::TlsTestServer server({PlanOf(c)});
    const std::string host = c.serverName != nullptr ? c.serverName : "127.0.0.1";
    const std::time_t before = std::time(nullptr);
    const pardalox::PinnedDial dial =
        pardalox::dialPinned(c.pins, /*skipCAVerification=*/true, "tcp", host + ":" + std::to_string(server.Port()),
                             platform::Clock::now() + 20s);
    const std::time_t after = std::time(nullptr);
    PinVerdict verdict = dial.verdict;
    if (verdict.refusal.check == PathCheck::ValidityPeriod) {
      EXPECT_GE(verdict.refusal.checkedAt, before);
      EXPECT_LE(verdict.refusal.checkedAt, after);
      verdict.refusal.checkedAt = 0;
    }
    EXPECT_EQ(verdict, c.why);
    if (c.why.Passed()) {
      EXPECT_FALSE(dial.dialed.err) << dial.dialed.err.Text();
      EXPECT_NE(dial.dialed.conn, nullptr);
      continue;
    }
    EXPECT_EQ(dial.dialed.conn, nullptr);
    if (c.why.refusal.check == PathCheck::ValidityPeriod) {
      EXPECT_FALSE(dial.dialed.err.Is(pardalox::errCertMismatch)) << dial.dialed.err.Text();
      EXPECT_EQ(dial.dialed.err.Text(), pardalox::OutsideValidityPeriod(dial.verdict.refusal).Text());
      EXPECT_TRUE(dial.dialed.err.Text().starts_with("certificate outside its validity period: "))
          << dial.dialed.err.Text();
    } else {
      EXPECT_TRUE(dial.dialed.err.Is(pardalox::errCertMismatch)) << dial.dialed.err.Text();
      EXPECT_EQ(dial.dialed.err.Text(), "https connection failed because of certificate mismatch");
    }
  }
}

TEST(ForgedChain, GenuineChainsAreAccepted) {
  const Pki& p = MakePki();
  const std::vector<DialCase> cases = {
      {"leaf pinned, presented alone", {p.leaf}, {Pin(p.leaf)}},
      {"leaf pinned, full chain", {p.leaf, p.intermediate, p.root}, {Pin(p.leaf)}},
      {"self-signed leaf pinned", {p.selfSignedLeaf}, {Pin(p.selfSignedLeaf)}},
      {"intermediate pinned", {p.leaf, p.intermediate, p.root}, {Pin(p.intermediate)}},
      {"root pinned", {p.leaf, p.intermediate, p.root}, {Pin(p.root)}},
      {"second of two intermediates pinned", {p.deepLeaf, p.int2, p.int1, p.root}, {Pin(p.int1)}},
      {"first of two intermediates pinned", {p.deepLeaf, p.int2, p.int1, p.root}, {Pin(p.int2)}},
      {"root pinned, chain out of order", {p.deepLeaf, p.root, p.int1, p.int2}, {Pin(p.root)}},
      {"intermediate pinned, chain out of order", {p.deepLeaf, p.int1, p.root, p.int2}, {Pin(p.int1)}},
      {"unrelated certificates mixed in",
       {p.leaf, p.unrelatedRoot, p.intermediate, p.unrelatedLeaf, p.root},
       {Pin(p.root)}},
      {"a decoy with the intermediate's name before the real one",
       {p.leaf, p.decoyIntermediate, p.intermediate, p.root},
       {Pin(p.root)}},
      {"cross-signed intermediate pinned", {p.leaf, p.crossIntermediate}, {Pin(p.crossIntermediate)}},
      {"cross-signed intermediate up to its other root",
       {p.leaf, p.crossIntermediate, p.crossRoot},
       {Pin(p.crossRoot)}},
      {"a stale pin before the right one", {p.leaf, p.intermediate}, {Pin(p.interceptorRoot), Pin(p.intermediate)}},
      {"leaf with several names, 127.0.0.1 among them", {p.multiSanLeaf, p.intermediate}, {Pin(p.intermediate)}},
      {"leaf without extended key usage", {p.noEkuLeaf, p.intermediate}, {Pin(p.intermediate)}},
      {"leaf for client and server", {p.dualEkuLeaf, p.intermediate}, {Pin(p.intermediate)}},
      {"RSA intermediate pinned", {p.leafUnderRsaIntermediate, p.rsaIntermediate, p.root}, {Pin(p.rsaIntermediate)}},
      {"P-384 root pinned", {p.leafUnderP384Root, p.p384Root}, {Pin(p.p384Root)}},
      {"root with pathLen 1, one intermediate",
       {p.leafUnderPathLen1Root, p.intUnderPathLen1Root, p.pathLen1Root},
       {Pin(p.pathLen1Root)}},
      {"address within the name constraints of the path",
       {p.leafUnderConstraint, p.constrainedIntermediate, p.root},
       {Pin(p.root)}},
      {"self-signed CA:TRUE leaf pinned, as openssl req -x509 makes it", {p.reqX509Leaf}, {Pin(p.reqX509Leaf)}},
      {"public CA shape, RSA, intermediate pinned",
       {p.publicRsaLeaf, p.publicRsaIntermediate},
       {Pin(p.publicRsaIntermediate)}},
      {"public CA shape, ECDSA leaf with an empty subject and a critical subjectAltName, root pinned",
       {p.publicEcLeaf, p.publicEcIntermediate, p.publicEcRoot},
       {Pin(p.publicEcRoot)}},
      {"leaf for a DNS name, presented only to a client that names it",
       {p.dnsOnlyLeaf, p.intermediate},
       {Pin(p.intermediate)},
       kAccepted,
       "connect.pardalox.test"},
  };
  ExpectDials(cases);
}

// A pin is made from exactly 32 bytes, as the build writes the built-in one
// (PinOf); a pin of 31 or 33 bytes, or the 64 characters of its hex text,
// cannot be made, so it never reaches a comparison.
template <std::size_t N>
concept PinOfBytes = requires(const std::uint8_t (&bytes)[N]) {
  // The parameter is a reference to an array, so its length is part of the type and is known to
  // the compiler. A pointer would lose it, and 31 and 32 bytes would look the same.
  pardalox::PinOf(bytes);
};
// This positive case guards the negative ones below, which would also hold if PinOf could not be
// called at all.
static_assert(PinOfBytes<32>);
static_assert(!PinOfBytes<31> && !PinOfBytes<33> && !PinOfBytes<64> && !PinOfBytes<1>);

TEST(ForgedChain, ForgedAndInvalidChainsAreCertificateMismatch) {
  const Pki& p = MakePki();
  const Fingerprint pin = Pin(p.intermediate);
  Fingerprint flipped = pin;
  // One bit changes in the middle of the 32 bytes, so 0x4a would become 0x4b. A comparison that
  // looked at just the start or the end of the fingerprint would still accept it.
  flipped[17] ^= 0x01;
  // For the pin rows the chain is one that GenuineChainsAreAccepted shows to be good, so the pin
  // is the one thing that can cause the refusal.
  const std::vector<Cert> genuine = {p.leaf, p.intermediate, p.root};

  // In the interception rows the depth shows where the path stopped. A leaf that leads to an
  // unpinned self-signed root ends at depth 1, and the pinned certificates appended after it are
  // not on the path. A leaf whose issuer is missing from the chain stops at depth 0.
  const std::vector<DialCase> cases = {
      // Interception.
      {"interception chain", {p.interceptorLeaf, p.interceptorRoot}, {pin, Pin(p.root)}, kNothingPinned},
      {"interception chain with the pinned certificates appended",
       {p.interceptorLeaf, p.interceptorRoot, p.intermediate, p.root},
       {pin, Pin(p.root)},
       Invalid(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1)},
      {"pinned intermediate behind a leaf it did not sign",
       {p.interceptorLeaf, p.intermediate, p.root},
       {pin},
       Invalid(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0)},
      {"pinned leaf behind an interception leaf",
       {p.interceptorLeaf, p.leaf},
       {Pin(p.leaf)},
       Invalid(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0)},
      {"interception root named like the pinned root",
       {p.leafUnderSameNameRoot, p.sameNameRoot, p.root},
       {Pin(p.root)},
       Invalid(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1)},
      {"leaf in the pinned intermediate's name, another key",
       {p.forgedLeaf, p.intermediate, p.root},
       {pin},
       Invalid(X509_V_ERR_CERT_SIGNATURE_FAILURE, 0)},
      {"intermediate in the pinned root's name, another key",
       {p.leafUnderForgedIntermediate, p.forgedIntermediate, p.root},
       {Pin(p.root)},
       Invalid(X509_V_ERR_CERT_SIGNATURE_FAILURE, 1)},
      {"pinned name with a P-384 key", {p.leafUnderP384Impostor, p.p384Impostor, p.root}, {pin}, kNothingPinned},
      {"pinned name with an RSA key", {p.leafUnderRsaImpostor, p.rsaImpostor, p.root}, {pin}, kNothingPinned},
      // Names.
      {"leaf for 127.0.0.2", {p.otherHostLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"DNS-only leaf dialled by address", {p.dnsOnlyLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"DNS wildcard *.0.0.1", {p.dnsWildcardIpLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"DNS name *", {p.dnsStarLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"DNS name 127.0.0.*", {p.dnsLastOctetWildcardLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"the address as a DNS name", {p.ipAsDnsLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"the address only in the subject CN", {p.cnOnlyLeaf, p.intermediate}, {pin}, kNotForAddress},
      {"IP 0.0.0.0", {p.unspecifiedIpLeaf, p.intermediate}, {pin}, kNotForAddress},
      // Constraints.
      {"issuer without CA rights",
       {p.leafUnderNonCa, p.nonCaIssuer, p.intermediate, p.root},
       {pin},
       Invalid(X509_V_ERR_INVALID_CA, 1)},
      {"issuer without CA rights pinned",
       {p.leafUnderNonCa, p.nonCaIssuer},
       {Pin(p.nonCaIssuer)},
       Invalid(X509_V_ERR_INVALID_CA, 1)},
      {"pinned root with pathLen 0, two intermediates",
       {p.leafUnderPathLen0Root, p.intB, p.intA, p.pathLen0Root},
       {Pin(p.pathLen0Root)},
       Invalid(X509_V_ERR_PATH_LENGTH_EXCEEDED, 3)},
      {"pinned intermediate with pathLen 0, another below it",
       {p.leafUnderSubIntermediate, p.subIntermediate, p.pathLen0Intermediate, p.root},
       {Pin(p.pathLen0Intermediate)},
       Invalid(X509_V_ERR_PATH_LENGTH_EXCEEDED, 2)},
      {"leaf for clientAuth only", {p.clientAuthLeaf, p.intermediate}, {pin}, Invalid(X509_V_ERR_INVALID_PURPOSE, 0)},
      {"leaf for code signing and e-mail",
       {p.codeSigningLeaf, p.intermediate},
       {pin},
       Invalid(X509_V_ERR_INVALID_PURPOSE, 0)},
      {"intermediate for clientAuth only",
       {p.leafUnderClientAuthIntermediate, p.clientAuthIntermediate, p.root},
       {Pin(p.root)},
       Invalid(X509_V_ERR_INVALID_PURPOSE, 1)},
      {"leaf with an empty subject and a non-critical subjectAltName",
       {p.emptySubjectNonCriticalSanLeaf, p.intermediate},
       {pin},
       Invalid(X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL, 0)},
      // Pins.
      {"empty pin list", genuine, {}, kNothingPinned},
      {"pin with one bit flipped", genuine, {flipped}, kNothingPinned},
      {"pin of zeros, the placeholder", genuine, {Fingerprint{}}, kNothingPinned},
  };
  ExpectDials(cases);
}

// A chain up to the pinned certificate that only its dates refuse is what a
// machine whose clock is wrong sees (or any machine, once the server's
// certificate has expired): an ordinary failure that names the dates, never
// a mismatch, and never accepted. A chain that does not lead to the pinned
// key stays a mismatch at the same time, and so does one whose dates hide
// another fault.
TEST(ForgedChain, ChainsRefusedForTheirDatesAloneAreNoMismatch) {
  const Pki& p = MakePki();
  const Fingerprint pin = Pin(p.intermediate);
  // The two codes tell which limit was broken: the first when the check falls after the end of the
  // period, the second when it falls before its start. A row with the wrong one fails even if
  // depth and dates agree.
  constexpr int kExpired = X509_V_ERR_CERT_HAS_EXPIRED;
  constexpr int kNotYetValid = X509_V_ERR_CERT_NOT_YET_VALID;
  const std::vector<DialCase> cases = {
      // The genuine hierarchy, every certificate of it past its period: the
      // top of the path is the first whose dates are checked.
      {"genuine chain past its period, root pinned",
       {p.pastLeaf, p.pastIntermediate, p.pastRoot},
       {Pin(p.pastRoot)},
       OutOfDate(kExpired, 2, p.pastRoot)},
      {"genuine chain past its period, intermediate pinned",
       {p.pastLeaf, p.pastIntermediate},
       {Pin(p.pastIntermediate)},
       OutOfDate(kExpired, 1, p.pastIntermediate)},
      {"genuine chain not yet in its period",
       {p.futureWholeLeaf, p.futureWholeRoot},
       {Pin(p.futureWholeRoot)},
       OutOfDate(kNotYetValid, 1, p.futureWholeRoot)},
      // At the same time, chains that do not lead to the pinned key.
      {"interception chain past its period",
       {p.pastInterceptorLeaf, p.pastInterceptorRoot},
       {Pin(p.pastRoot)},
       kNothingPinned},
      {"interception chain past its period with the pinned certificates appended",
       {p.pastInterceptorLeaf, p.pastInterceptorRoot, p.pastIntermediate, p.pastRoot},
       {Pin(p.pastRoot)},
       Invalid(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1)},
      // The intermediate's dates are checked before the leaf's signature:
      // without them, the forgery is what refuses the path.
      {"forged leaf behind the pinned intermediate past its period",
       {p.forgedLeafUnderPastIntermediate, p.pastIntermediate, p.pastRoot},
       {Pin(p.pastRoot)},
       Invalid(X509_V_ERR_CERT_SIGNATURE_FAILURE, 0)},
      // One certificate out of date on an otherwise genuine path.
      {"expired leaf", {p.expiredLeaf, p.intermediate}, {pin}, OutOfDate(kExpired, 0, p.expiredLeaf)},
      {"leaf not yet valid", {p.futureLeaf, p.intermediate}, {pin}, OutOfDate(kNotYetValid, 0, p.futureLeaf)},
      {"expired leaf pinned itself", {p.expiredLeaf}, {Pin(p.expiredLeaf)}, OutOfDate(kExpired, 0, p.expiredLeaf)},
      {"expired intermediate on the path",
       {p.leafUnderExpiredIntermediate, p.expiredIntermediate, p.root},
       {Pin(p.root)},
       OutOfDate(kExpired, 1, p.expiredIntermediate)},
      {"intermediate not yet valid on the path",
       {p.leafUnderFutureIntermediate, p.futureIntermediate, p.root},
       {Pin(p.root)},
       OutOfDate(kNotYetValid, 1, p.futureIntermediate)},
      {"expired pinned intermediate",
       {p.leafUnderExpiredIntermediate, p.expiredIntermediate},
       {Pin(p.expiredIntermediate)},
       OutOfDate(kExpired, 1, p.expiredIntermediate)},
      {"expired pinned root",
       {p.leafUnderExpiredRoot, p.intUnderExpiredRoot, p.expiredRoot},
       {Pin(p.expiredRoot)},
       OutOfDate(kExpired, 2, p.expiredRoot)},
      {"pinned root not yet valid",
       {p.leafUnderFutureRoot, p.intUnderFutureRoot, p.futureRoot},
       {Pin(p.futureRoot)},
       OutOfDate(kNotYetValid, 2, p.futureRoot)},
  };
  // The rows that expect nothing pinned or a validation error take the mismatch branch of
  // ExpectDials, and the others take the branch for dates. Both outcomes are thus compared under
  // the same clock.
  ExpectDials(cases);
}

// Unlike DialCase this names the host and gives the verdict no default, so each row has to say
// what it expects.
struct CheckCase {
  const char* name;
  std::vector<Cert> chain;
  Fingerprints pins;
  std::string host;
  PinVerdict why;
};

// The verdict is compared as it is returned, with no handling of the time of the check. A row
// built with OutOfDate would hold 0 there and fail, so cases about dates belong in ExpectDials.
void RunChecks(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pardalox::pinCheck(Raw(c.chain), c.pins, c.host), c.why);
  }
}

// Host names need a DNS host, which the loopback server cannot be dialled
// by; nothing here is resolved.
TEST(ForgedChain, HostNamesFollowTheSubjectAltNamesOnly) {
  const Pki& p = MakePki();
  const Fingerprints pins = {Pin(p.intermediate)};
  auto under = [&](const Cert& leaf) { return std::vector<Cert>{leaf, p.intermediate}; };
  const std::string www = "www.pardalox.test";
  const std::vector<CheckCase> cases = {
      {"exact name", under(p.wwwLeaf), pins, www, kAccepted},
      {"exact name, other case", under(p.wwwLeaf), pins, "WWW.Pardalox.TEST", kAccepted},
      {"wildcard for one label", under(p.wildcardLeaf), pins, www, kAccepted},
      {"IPv6 address", under(p.ipv6Leaf), pins, "::1", kAccepted},
      {"wildcard over a public suffix beside the exact name", under(p.publicSuffixWildcardAndExactLeaf), pins,
       "pardalox.co.uk", kAccepted},
      {"wildcard over a private suffix of the list", under(p.privateSuffixWildcardLeaf), pins, "mine.github.io",
       kAccepted},
      {"wildcard for the bare domain", under(p.wildcardLeaf), pins, "pardalox.test", kNotForName},
      {"wildcard for two labels", under(p.wildcardLeaf), pins, "a.b.pardalox.test", kNotForName},
      {"partial wildcard w*", under(p.partialWildcardLeaf), pins, www, kNotForName},
      {"partial wildcard *w", under(p.suffixWildcardLeaf), pins, www, kNotForName},
      {"wildcard not in the first label", under(p.innerWildcardLeaf), pins, www, kNotForName},
      {"wildcard over a top-level domain", under(p.tldWildcardLeaf), pins, "pardalox.test", kNotForName},
      {"wildcard over a public suffix", under(p.publicSuffixWildcardLeaf), pins, "pardalox.co.uk",
       Refused(PathCheck::WildcardOverPublicSuffix)},
      {"wildcard over a public suffix, other names", under(p.publicSuffixWildcardAndExactLeaf), pins, "other.co.uk",
       Refused(PathCheck::WildcardOverPublicSuffix)},
      {"bare *", under(p.dnsStarLeaf), pins, www, kNotForName},
      {"name only in the subject CN", under(p.cnOnlyWwwLeaf), pins, www, kNotForName},
      {"the leaf's name as a prefix of the host", under(p.wwwLeaf), pins, www + ".evil.test", kNotForName},
      {"the host as a prefix of the leaf's name", under(p.wwwLeaf), pins, "www.pardalox.tes", kNotForName},
      {"host with an embedded NUL", under(p.wwwLeaf), pins, www + std::string(1, '\0') + ".evil.test",
       Refused(PathCheck::UnusableInput)},
      {"empty host", under(p.wwwLeaf), pins, "", Refused(PathCheck::UnusableInput)},
      {"DNS leaf, IP host", under(p.wwwLeaf), pins, "127.0.0.1", kNotForAddress},
      {"IPv4 leaf, IPv6 loopback", under(p.leaf), pins, "::1", kNotForAddress},
      {"IPv4 leaf, IPv4-mapped IPv6", under(p.leaf), pins, "::ffff:127.0.0.1", kNotForAddress},
      {"IPv6 leaf, IPv4 loopback", under(p.ipv6Leaf), pins, "127.0.0.1", kNotForAddress},
      {"wildcard under a name constraint that permits the host",
       {p.wildcardUnderConstraint, p.constrainedIntermediate, p.root},
       {Pin(p.root)},
       "www.pardalox.test",
       kAccepted},
      {"wildcard carrying the host into a subtree a name constraint excludes",
       {p.wildcardUnderConstraint, p.constrainedIntermediate, p.root},
       {Pin(p.root)},
       "bar.pardalox.test",
       Refused(PathCheck::NameConstraints)},
      {"wildcard carrying the host into a subtree the pinned anchor's own name constraint excludes",
       {p.wildcardUnderConstraint, p.constrainedIntermediate},
       {Pin(p.constrainedIntermediate)},
       "bar.pardalox.test",
       Refused(PathCheck::NameConstraints)},
  };
  RunChecks(cases);
}

// Chains a TLS server on this system refuses to present (its security level
// rejects weak keys and digests), would not sign with (DSA), or cannot
// present at all.
TEST(ForgedChain, WeakSignaturesAndKeysAndNoCertificate) {
  const Pki& p = MakePki();
  // The leaves in this table name this address, so none of the refusals can come from the host.
  const std::string host = "127.0.0.1";
  // The path ends at the pinned certificate, whose own signature is not checked although its key
  // is. That is why a pinned SHA-1 root is accepted and a pinned RSA-1024 root is refused at depth
  // 1. The SHA-1 intermediate shows both sides: accepted when pinned, refused at depth 1 when root
  // is.
  const std::vector<CheckCase> cases = {
      {"leaf signed again with SHA-256",
       {p.sha256ResignedLeaf, p.intermediate},
       {Pin(p.intermediate)},
       host,
       kAccepted},
      {"leaf signed with SHA-1",
       {p.sha1Leaf, p.intermediate},
       {Pin(p.intermediate)},
       host,
       Invalid(X509_V_ERR_CA_MD_TOO_WEAK, 0)},
      {"leaf signed with MD5",
       {p.md5Leaf, p.rsaIntermediate},
       {Pin(p.rsaIntermediate)},
       host,
       Invalid(X509_V_ERR_CA_MD_TOO_WEAK, 0)},
      {"leaf with an RSA-1024 key",
       {p.rsa1024Leaf, p.intermediate},
       {Pin(p.intermediate)},
       host,
       Invalid(X509_V_ERR_EE_KEY_TOO_SMALL, 0)},
      {"SHA-1 self-signed root pinned: its own signature is not on the path",
       {p.leafUnderSha1Root, p.intUnderSha1Root, p.sha1Root},
       {Pin(p.sha1Root)},
       host,
       kAccepted},
      {"RSA-1024 root pinned",
       {p.leafUnderRsa1024Root, p.rsa1024Root},
       {Pin(p.rsa1024Root)},
       host,
       Invalid(X509_V_ERR_CA_KEY_TOO_SMALL, 1)},
      {"SHA-1 intermediate pinned: its own signature is not on the path",
       {p.leafUnderSha1Intermediate, p.sha1Intermediate},
       {Pin(p.sha1Intermediate)},
       host,
       kAccepted},
      {"SHA-1 intermediate, root pinned",
       {p.leafUnderSha1Intermediate, p.sha1Intermediate, p.root},
       {Pin(p.root)},
       host,
       Invalid(X509_V_ERR_CA_MD_TOO_WEAK, 1)},
      {"DSA certificate presented beside the path",
       {p.leaf, p.dsaIntermediate, p.intermediate},
       {Pin(p.intermediate)},
       host,
       kAccepted},
      {"DSA intermediate on the path",
       {p.leafUnderDsaIntermediate, p.dsaIntermediate, p.root},
       {Pin(p.root)},
       host,
       Refused(PathCheck::DsaKey)},
      {"no certificate", {}, {Pin(p.intermediate)}, host, kNothingPinned},
  };
  // The last row hands over an empty list, which has to give a plain refusal and not an attempt to
  // read a leaf that is not there.
  RunChecks(cases);
}

}  // namespace
