// The dialer's contract beside the pin check itself, whose cases are the
// forged-chain table: failures before the check come back as they are, dials
// on several threads do not disturb each other, and the words of the error
// for a certificate outside its validity period.

#include "testpardaloxconn/pinned_dialer.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <barrier>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "platform/openssl_ptr.h"
#include "testpardaloxconn/settings.h"
#include "tests/support/chains.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using pardalox::Fingerprints;

// The set holds one fingerprint, that of the last certificate in the genuine chain, so what the
// dialer looks for is the end of the chain and not its leaf. The static is built on the first
// call, and later calls hand out the same object.
const Fingerprints& TestAnchorPin() {
  static const Fingerprints pins = {testsupport::Pin(testsupport::GenuineChain().back())};
  return pins;
}

// The deadline is a point in time and not a length, so it is worked out afresh for each dial: a
// loop of twenty dials gives each its own 20 s. The address is numeric, so no name lookup can fail
// first.
platform::TlsDialResult Dial(const pardalox::Dialer& dialer, std::uint16_t port) {
  return dialer("tcp", "127.0.0.1:" + std::to_string(port), platform::Clock::now() + 20s);
}

// One failure comes before TLS starts and one during the handshake. Neither may read as
// errCertMismatch, since callers tell a mismatch from other failures by Is() alone.
TEST(PinnedDialer, ConnectAndHandshakeFailuresComeBackUnchanged) {
  // Nothing listens once the plan is used up: the connection is refused.
  std::uint16_t port = 0;
  {
    // The inner scope destroys this server before the dial, while port outlives it, so the dial
    // goes to a number that was in use a moment ago.
    testsupport::TlsTestServer server({});
    port = server.Port();
  }
  // With true, the library's own verification is off and the pins decide; with false, as further
  // down, it is on.
  const platform::TlsDialResult refused = Dial(pardalox::makeDialer(TestAnchorPin(), true), port);
  EXPECT_FALSE(refused.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(refused.err.Text().find("Connection refused"), std::string::npos) << refused.err.Text();

  // The library's own verification, when on, rejects a chain the system does
  // not trust before any pin is looked at.
  testsupport::TlsTestServer server({testsupport::Presenting(testsupport::GenuineChain())});
  // The pins match this very chain, so a dialer that asked them alone would connect. The refusal
  // therefore comes from the library's verification, which the pins do not override.
  const platform::TlsDialResult verified = Dial(pardalox::makeDialer(TestAnchorPin(), false), server.Port());
  EXPECT_EQ(verified.conn, nullptr);
  EXPECT_FALSE(verified.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(verified.err.Text().find("certificate verify failed"), std::string::npos) << verified.err.Text();
}

// Two threads share one dialer while their servers call for opposite verdicts. If a dial's result
// were kept in the dialer or in a global, one thread could pick up the other's, and one of the two
// counts would fall short of 20.
TEST(PinnedDialer, OverlappingDialsOnThreadsStayIndependent) {
  // The plan has one entry for twenty connections; without repeatLast those after the first would
  // be refused.
  testsupport::TlsTestServer genuine({testsupport::Presenting(testsupport::GenuineChain())}, {.repeatLast = true});
  testsupport::TlsTestServer interceptor({testsupport::Presenting(testsupport::InterceptorChain())},
                                         {.repeatLast = true});
  const pardalox::Dialer dialer = pardalox::makeDialer(TestAnchorPin(), true);

  constexpr int kRounds = 20;
  // Both threads wait here before a round, so the dials start in pairs; otherwise one thread could
  // finish its loop before the other began. Both loops must run the same number of rounds, or the
  // longer one would wait forever.
  std::barrier sync(2);
  // Each counter is written by one thread and read after the joins, so neither needs to be atomic.
  int genuineAccepted = 0;
  int interceptorRejected = 0;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (auto r = Dial(dialer, genuine.Port()); !r.err && r.conn) ++genuineAccepted;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // Both halves count: a mismatch that still handed back a connection would let a caller use
      // it.
      if (auto r = Dial(dialer, interceptor.Port()); r.err.Is(pardalox::errCertMismatch) && !r.conn) {
        ++interceptorRejected;
      }
    }
  });
  // The joins come before the counters are read and before the servers and the barrier, which the
  // threads use by reference, are destroyed.
  a.join();
  b.join();
  EXPECT_EQ(genuineAccepted, kRounds);
  EXPECT_EQ(interceptorRejected, kRounds);
}

// Every time a certificate can hold, in either ASN.1 form, reads as itself,
// far beyond the C library's calendar on Windows (1970 to 3000) and beyond
// 32-bit seconds; a time that cannot be read never reads as 1970.
TEST(PinnedDialer, CertificateTimesReadInUtcOverTheirWholeRange) {
  // The type decides how the digits are read: a UTCTime has a two-digit year, a GeneralizedTime
  // four. In a UTCTime, 50 to 99 belong to the 1900s and 00 to 49 to the 2000s, so "500101..." is
  // 1950 and "491231..." is 2049.
  struct Case {
    const char* asn1;
    int type;
    const char* text;
  };
  constexpr int kGeneralized = V_ASN1_GENERALIZEDTIME;
  constexpr int kUtc = V_ASN1_UTCTIME;
  // The rows sit on edges. 1969-12-31 23:59:59 is second -1, which C time functions also return
  // for failure; 2038-01-19 03:14:08 is second 2^31 and 2106-02-07 06:28:16 is 2^32, each one past
  // a 32-bit range. 2000 is a leap year and 2100 is not. The unreadable rows have month 13, a
  // wrong layout and no text.
  const Case cases[] = {
      {"99991231235959Z", kGeneralized, "9999-12-31 23:59:59 UTC"},
      {"19500101000000Z", kGeneralized, "1950-01-01 00:00:00 UTC"},
      {"500101000000Z", kUtc, "1950-01-01 00:00:00 UTC"},
      {"491231235959Z", kUtc, "2049-12-31 23:59:59 UTC"},
      {"19691231235959Z", kGeneralized, "1969-12-31 23:59:59 UTC"},
      {"19700101000000Z", kGeneralized, "1970-01-01 00:00:00 UTC"},
      {"20380119031408Z", kGeneralized, "2038-01-19 03:14:08 UTC"},
      {"21060207062816Z", kGeneralized, "2106-02-07 06:28:16 UTC"},
      {"30001231235959Z", kGeneralized, "3000-12-31 23:59:59 UTC"},
      {"30010101000000Z", kGeneralized, "3001-01-01 00:00:00 UTC"},
      {"20000229120000Z", kGeneralized, "2000-02-29 12:00:00 UTC"},
      {"21000301000000Z", kGeneralized, "2100-03-01 00:00:00 UTC"},
      {"20261317000000Z", kGeneralized, "an unknown time"},
      {"2026-12-17 10:00", kGeneralized, "an unknown time"},
      {"", kUtc, "an unknown time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asn1);
    // Setting the raw string skips the format check of OpenSSL's time setters, which would refuse
    // the malformed rows before they reached CertificateTime. The length -1 makes OpenSSL measure
    // the text itself.
    const platform::Asn1TimePtr time(ASN1_STRING_type_new(c.type));
    ASSERT_TRUE(time);
    ASSERT_EQ(ASN1_STRING_set(time.get(), c.asn1, -1), 1);
    EXPECT_EQ(pardalox::UtcText(platform::CertificateTime(time.get())), c.text);
  }
  // UtcText puts the missing time into words, so an error about unreadable dates still forms a
  // whole sentence.
  EXPECT_EQ(pardalox::UtcText(std::nullopt), "an unknown time");
}

// The release day compiled in is the one the version text names.
TEST(PinnedDialer, ReleaseDayIsTheVersionsDate) {
  const std::chrono::year_month_day day{pardalox::releaseDay};
  // A tm counts years from 1900 and months from 0, so 14 March 2019 becomes 119, 2 and 14. The
  // fields left at zero are not used by the format below.
  std::tm tm{};
  tm.tm_year = static_cast<int>(day.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
  char text[64];
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined,
  // hence the assertion before it is read.
  ASSERT_GT(std::strftime(text, sizeof text, "(%d %B %Y)", &tm), 0u);
  std::string expected = text;
  // %d pads to two digits, so index 1, just after the bracket, is '0' for days 1 to 9: "(01 March
  // 2019)" loses that character.
  if (expected[1] == '0') expected.erase(1, 1);  // "(14 March 2019)", "(1 March 2019)"
  EXPECT_TRUE(std::string_view(pardalox::toolVersion).ends_with(expected)) << pardalox::toolVersion;
}

// The error names the time of the check and the certificate's period, then
// both possible causes; it singles one out only when the release day proves
// it: a clock that reads a time before the release is wrong, and a
// certificate that expired before the release has expired whatever the
// clock says.
TEST(PinnedDialer, ValidityPeriodErrorNamesBothCausesUnlessTheReleaseDayDecides) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // The release day is passed in, not taken from pardalox::releaseDay, so the expected texts hold
  // when a new release changes that constant.
  const sys_days released = 2019y / March / 14;
  // Gives seconds since 1970 in UTC, midnight unless a time is added: 17 December 2029 with 9h +
  // 30min reads 09:30:00.
  const auto at = [](sys_days day, seconds time = 0s) { return system_clock::to_time_t(day + time); };
  const std::string head = "certificate outside its validity period: this computer's clock reads ";
  // The verify error picks between the two open endings: an expired certificate gets this one, one
  // not yet valid gets the next.
  const std::string aheadOrExpired =
      "either this computer's clock is ahead or the server's certificate has expired: please check this computer's "
      "date and time; if they are right, the fault is the server's";
  const std::string behindOrNotYetValid =
      "either this computer's clock is behind or the server's certificate is not yet valid: please check this "
      "computer's date and time; if they are right, the fault is the server's";
  // This ending takes precedence over certificateExpired: with the clock at 2018-06-01 and a
  // certificate that ended on 2018-01-01, both are before the release, and the clock is blamed.
  const std::string clockWrong =
      "this computer's clock is wrong, as it reads a time before this tool was released (2019-03-14): please "
      "correct its date and time; if this error remains, the server's certificate is outside its validity period";
  const std::string certificateExpired =
      "the server's certificate expired before this tool was released (2019-03-14), so this computer's clock is "
      "not the cause";
  constexpr int kExpired = X509_V_ERR_CERT_HAS_EXPIRED;
  constexpr int kNotYetValid = X509_V_ERR_CERT_NOT_YET_VALID;

  struct Case {
    const char* name;
    int verifyError;
    std::time_t checkedAt;
    std::optional<std::time_t> validFrom;
    std::optional<std::time_t> validUntil;
    std::string text;
  };
  // The clock is called wrong when it is more than a day before the release day. For 2019-03-14
  // the limit is 2019-03-13 00:00:00 UTC: that second still leaves both causes open, and one
  // second earlier, 2019-03-12 23:59:59, does not. The day of grace covers time zones, as at
  // UTC+14 the 14th begins at 10:00 UTC on the 13th.
  const Case cases[] = {
      {"clock three years ahead", kExpired, at(2029y / December / 17, 9h + 30min), at(2026y / December / 1),
       at(2027y / March / 1),
       head +
           "2029-12-17 09:30:00 UTC, the certificate is valid from 2026-12-01 00:00:00 UTC to 2027-03-01 "
           "00:00:00 UTC; " +
           aheadOrExpired},
      {"leaf expired yesterday at a correct clock", kExpired, at(2026y / December / 17, 12h),
       at(2026y / September / 17), at(2026y / December / 16, 12h),
       head +
           "2026-12-17 12:00:00 UTC, the certificate is valid from 2026-09-17 00:00:00 UTC to 2026-12-16 "
           "12:00:00 UTC; " +
           aheadOrExpired},
      {"leaf not yet valid", kNotYetValid, at(2026y / December / 17), at(2026y / December / 18),
       at(2027y / December / 18),
       head +
           "2026-12-17 00:00:00 UTC, the certificate is valid from 2026-12-18 00:00:00 UTC to 2027-12-18 "
           "00:00:00 UTC; " +
           behindOrNotYetValid},
      {"clock reset to 2000", kNotYetValid, at(2000y / January / 1), at(2026y / December / 1), at(2027y / March / 1),
       head +
           "2000-01-01 00:00:00 UTC, the certificate is valid from 2026-12-01 00:00:00 UTC to 2027-03-01 "
           "00:00:00 UTC; " +
           clockWrong},
      {"clock just over a day before the release day", kNotYetValid, at(released - days{1}) - 1,
       at(2026y / December / 1), at(2027y / March / 1),
       head +
           "2019-03-12 23:59:59 UTC, the certificate is valid from 2026-12-01 00:00:00 UTC to 2027-03-01 "
           "00:00:00 UTC; " +
           clockWrong},
      {"clock a day before the release day: a time zone may still be there", kNotYetValid, at(released - days{1}),
       at(2026y / December / 1), at(2027y / March / 1),
       head +
           "2019-03-13 00:00:00 UTC, the certificate is valid from 2026-12-01 00:00:00 UTC to 2027-03-01 "
           "00:00:00 UTC; " +
           behindOrNotYetValid},
      {"certificate expired before the release, an old one presented again", kExpired, at(2026y / December / 17),
       at(2016y / January / 1), at(2018y / January / 1),
       head +
           "2026-12-17 00:00:00 UTC, the certificate is valid from 2016-01-01 00:00:00 UTC to 2018-01-01 "
           "00:00:00 UTC; " +
           certificateExpired},
      {"clock before the release and a certificate expired before it", kExpired, at(2018y / June / 1),
       at(2016y / January / 1), at(2018y / January / 1),
       head +
           "2018-06-01 00:00:00 UTC, the certificate is valid from 2016-01-01 00:00:00 UTC to 2018-01-01 "
           "00:00:00 UTC; " +
           clockWrong},
      {"dates that cannot be read", kExpired, at(2026y / December / 17), std::nullopt, std::nullopt,
       head + "2026-12-17 00:00:00 UTC, the certificate is valid from an unknown time to an unknown time; " +
           aheadOrExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal is filled in by hand, so clock and certificate can take any dates without a
    // server or a change to the system time.
    const platform::PathRefusal refusal{
        platform::PathCheck::ValidityPeriod, c.verifyError, 0, c.checkedAt, c.validFrom, c.validUntil};
    const platform::Error err = pardalox::OutsideValidityPeriod(refusal, released);
    EXPECT_EQ(err.Text(), c.text);
    // A date problem must stay apart from a mismatch, even when the certificate is the one at
    // fault.
    EXPECT_FALSE(err.Is(pardalox::errCertMismatch));
  }
}

}  // namespace
