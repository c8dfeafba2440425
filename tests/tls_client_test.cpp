// The TLS client's dial: the one network it takes, the addresses it connects
// to, resources that the system refuses, which end the dial with an error
// rather than an exception, and the words of a failed handshake.

#include "platform/tls_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/chains.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/sanitizers.h"

namespace {

using namespace std::chrono_literals;

// A port that refuses on both loopback addresses.
std::uint16_t RefusingPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return closed.local_endpoint().port();
}

TEST(DialTls, ConnectsOverTcpToALiteralOrALookedUpName) {
  const std::string p = std::to_string(RefusingPort());
  struct Row {
    std::string network;
    std::string address;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"tcp", "127.0.0.1:" + p, "dial tcp 127.0.0.1:" + p + ": connect: Connection refused"},
      {"tcp", "[::1]:" + p, "dial tcp [::1]:" + p + ": connect: Connection refused"},
      // A name: the error names the loopback addresses that this machine's
      // resolver gives for it (and the hosts file that lists them) instead.
      {"tcp", "localhost:" + p, ""},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: malformed address"},
      // One network only: families are the lookup's to choose.
      {"tcp4", "127.0.0.1:" + p, "dial tcp4 127.0.0.1:" + p + ": unknown network tcp4"},
      {"udp", "127.0.0.1:" + p, "dial udp 127.0.0.1:" + p + ": unknown network udp"},
  };
  for (const Row& row : rows) {
    const platform::TlsDialResult r =
        platform::DialTls(row.network, row.address, platform::TlsDialOptions{}, platform::Clock::now() + 10s);
    if (row.error.empty()) {
      const std::string one =
          R"((\[::1\]|127\.0\.0\.1):)" + p + R"(( \(from /etc/hosts\))?: connect: Connection refused)";
      EXPECT_TRUE(std::regex_match(r.err.Text(), std::regex("dial tcp " + one + "(; " + one + ")?"))) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), row.error) << row.network << " " << row.address;
    }
    EXPECT_FALSE(r.conn);
  }
}

// Every descriptor this process may open is taken: the dial cannot make its
// I/O context's descriptors or a socket, and says so.
TEST(DialTls, NoDescriptorLeftIsAnErrorNotACrash) {
  // The sanitizer build checks every call on a polymorphic object against its
  // type, and that check opens a pipe: with no descriptor left it fails, and
  // reports a fault that is not there.
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' own checks need descriptors";
  const std::string address = "127.0.0.1:" + std::to_string(RefusingPort());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    taken.push_back(fd);
  }
  const platform::TlsDialResult r =
      platform::DialTls("tcp", address, platform::TlsDialOptions{}, platform::Clock::now() + 10s);
  for (const int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(r.conn);
  EXPECT_TRUE(r.err.Text().starts_with("dial tcp " + address + ": ")) << r.err.Text();
  EXPECT_TRUE(r.err.Text().ends_with("Too many open files")) << r.err.Text();
}

// A failed handshake names the chain's verification result only when the
// client verified the chain and that was what failed.
TEST(DialTls, HandshakeErrorNamesTheVerificationOnlyWhenItFailed) {
  using Options = testsupport::RawConnection::TlsOptions;
  struct Row {
    const char* what;
    bool verifyPeer;
    Options server;
    std::string endsWith;
  };
  const std::vector<Row> rows = {
      {"verified, the test anchor is trusted nowhere", true, Options{},
       "tls handshake: certificate verify failed (SSL routines): certificate verify failed: "
       "self-signed certificate in certificate chain"},
      {"not verified, the server demands a client certificate", false,
       Options{.tls12Only = true, .demandClientCertificate = true},
       "tls handshake: sslv3 alert handshake failure (SSL routines)"},
  };
  for (const Row& row : rows) {
    testsupport::RawTlsPeer peer([&row](testsupport::RawConnection& c) {
      (void)c.Handshake(testsupport::GenuineChain(), row.server);
      c.Hold(1s);
    });
    const platform::TlsDialResult r =
        platform::DialTls("tcp", "127.0.0.1:" + std::to_string(peer.Port()),
                          platform::TlsDialOptions{.verifyPeer = row.verifyPeer}, platform::Clock::now() + 10s);
    peer.Stop();
    EXPECT_FALSE(r.conn) << row.what;
    EXPECT_TRUE(r.err.Text().ends_with(row.endsWith)) << row.what << ": " << r.err.Text();
  }
}

}  // namespace
