// The dialer's contract beside the pin check itself, whose cases are the
// forged-chain table: failures before the check come back as they are, and
// dials on several threads do not disturb each other.

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "testpardaloxconn/pinned_dialer.h"
#include "tests/support/chains.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using pardalox::Fingerprints;

std::shared_ptr<const Fingerprints> TestAnchorPin() {
  return std::make_shared<const Fingerprints>(Fingerprints{testsupport::Pin(testsupport::GenuineChain().back())});
}

platform::TlsDialResult Dial(const pardalox::Dialer& dialer, std::uint16_t port) {
  return dialer("tcp", "127.0.0.1:" + std::to_string(port), platform::Clock::now() + 20s);
}

TEST(PinnedDialer, ConnectAndHandshakeFailuresComeBackUnchanged) {
  // Nothing listens once the plan is used up: the connection is refused.
  std::uint16_t port = 0;
  {
    testsupport::TlsTestServer server({});
    port = server.Port();
  }
  const platform::TlsDialResult refused = Dial(pardalox::makeDialer(TestAnchorPin(), true), port);
  EXPECT_FALSE(refused.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(refused.err.Text().find("Connection refused"), std::string::npos) << refused.err.Text();

  // The library's own verification, when on, rejects a chain the system does
  // not trust before any pin is looked at.
  testsupport::TlsTestServer server({testsupport::Presenting(testsupport::GenuineChain())});
  const platform::TlsDialResult verified = Dial(pardalox::makeDialer(TestAnchorPin(), false), server.Port());
  EXPECT_EQ(verified.conn, nullptr);
  EXPECT_FALSE(verified.err.Is(pardalox::errCertMismatch));
  EXPECT_NE(verified.err.Text().find("certificate verify failed"), std::string::npos) << verified.err.Text();
}

TEST(PinnedDialer, OverlappingDialsOnThreadsStayIndependent) {
  testsupport::TlsTestServer genuine({testsupport::Presenting(testsupport::GenuineChain())}, {.repeatLast = true});
  testsupport::TlsTestServer interceptor({testsupport::Presenting(testsupport::InterceptorChain())},
                                          {.repeatLast = true});
  const pardalox::Dialer dialer = pardalox::makeDialer(TestAnchorPin(), true);

  constexpr int kRounds = 20;
  std::barrier sync(2);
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
      if (auto r = Dial(dialer, interceptor.Port()); r.err.Is(pardalox::errCertMismatch) && !r.conn) {
        ++interceptorRejected;
      }
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(genuineAccepted, kRounds);
  EXPECT_EQ(interceptorRejected, kRounds);
}

}  // namespace
