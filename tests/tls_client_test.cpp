// The TLS client's dial: the network narrows the addresses tried to one
// family ("tcp4", "tcp6") or takes both ("tcp"); any other is refused.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/tls_client.h"

namespace {

using namespace std::chrono_literals;

TEST(DialTls, TheNetworkNarrowsTheFamiliesTried) {
  // A port that refuses on both loopback addresses.
  boost::asio::io_context ioc;
  std::uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  const std::string p = std::to_string(port);
  struct Row {
    std::string network;
    std::string address;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"tcp4", "127.0.0.1:" + p, "dial tcp4 127.0.0.1:" + p + ": connect: Connection refused"},
      {"tcp6", "127.0.0.1:" + p, "dial tcp6 127.0.0.1:" + p + ": no suitable address found"},
      {"tcp6", "[::1]:" + p, "dial tcp6 [::1]:" + p + ": connect: Connection refused"},
      {"tcp4", "[::1]:" + p, "dial tcp4 [::1]:" + p + ": no suitable address found"},
      {"tcp4", "localhost:" + p, "dial tcp4 localhost:" + p + ": connect: Connection refused"},
      {"udp", "127.0.0.1:" + p, "dial udp 127.0.0.1:" + p + ": unknown network udp"},
  };
  for (const Row& row : rows) {
    const platform::TlsDialResult r =
        platform::DialTls(row.network, row.address, platform::TlsDialOptions{}, platform::Clock::now() + 10s);
    EXPECT_EQ(r.err.Text(), row.error) << row.network << " " << row.address;
    EXPECT_FALSE(r.conn);
  }
}

}  // namespace
