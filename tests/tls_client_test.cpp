// The TLS client's connect step: the order in which resolved addresses are
// tried, and the race between them against real loopback peers (listeners
// that accept, ports that refuse, and black holes that drop every SYN).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/connect_race.h"
#include "tests/support/black_hole.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::endpoint At(const std::string& address, std::uint16_t port = 443) {
  return {asio::ip::make_address(address), port};
}

TEST(RaceOrder, KeepsTheResolverOrderAndInterleavesTheFamiliesFromTheFirst) {
  struct Row {
    std::vector<tcp::endpoint> resolved;
    std::vector<tcp::endpoint> tried;
  };
  const auto a6 = At("::1");
  const auto b6 = At("fe80::1");
  const auto c6 = At("fe80::2");
  const auto a4 = At("127.0.0.1");
  const auto b4 = At("127.0.0.2");
  const auto c4 = At("127.0.0.3");
  const std::vector<Row> rows = {
      {{}, {}},
      {{a4}, {a4}},
      {{a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {{a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {{a6, a4, b4, c4, b6}, {a6, a4, b6, b4, c4}},
      {{a4, b4, c4}, {a4, b4, c4}},
      {{b6, a6, c6}, {b6, a6, c6}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::RaceOrder(row.resolved), row.tried) << "from " << ::testing::PrintToString(row.resolved);
  }
}

// One peer of a race on loopback.
enum class Peer { Live, Refused, BlackHole };

struct Address {
  Peer peer;
  std::string ip;
};

struct RaceRow {
  std::string name;
  std::vector<Address> addresses;  // in the order tried
  std::chrono::milliseconds limit;
  std::optional<std::size_t> winner;  // index of the address that must win; none: the race fails
  boost::system::error_code error;    // when it fails: the first address's error
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

void PrintTo(const RaceRow& row, std::ostream* os) { *os << row.name; }

class Race : public testing::TestWithParam<RaceRow> {};

TEST_P(Race, FirstConnectionWinsAndNoOtherAttemptStaysOpen) {
  const RaceRow& row = GetParam();
  std::vector<std::unique_ptr<testsupport::BlackHole>> holes;
  asio::io_context server;  // outlives the listeners on it
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::vector<tcp::endpoint> endpoints;
  for (const Address& a : row.addresses) {
    switch (a.peer) {
      case Peer::Live: {
        // The kernel completes the handshake; nothing needs to accept.
        auto& l = listeners.emplace_back(std::make_unique<tcp::acceptor>(server, At(a.ip, 0)));
        endpoints.push_back(l->local_endpoint());
        break;
      }
      case Peer::Refused: {
        tcp::acceptor closed(server, At(a.ip, 0));
        endpoints.push_back(closed.local_endpoint());
        break;
      }
      case Peer::BlackHole:
        holes.push_back(std::make_unique<testsupport::BlackHole>(a.ip));
        endpoints.push_back(At(a.ip, holes.back()->Port()));
        break;
    }
  }

  asio::io_context client(1);
  std::optional<boost::system::error_code> error;
  tcp::socket won(client);
  const auto start = Clock::now();
  platform::AsyncRaceConnect(client.get_executor(), endpoints, start + row.limit,
                             [&](const boost::system::error_code& ec, tcp::socket socket) {
                               EXPECT_FALSE(error) << "the race ended twice";
                               error = ec;
                               won = std::move(socket);
                             });
  client.run();
  const auto elapsed = Clock::now() - start;

  ASSERT_TRUE(error) << "the race never ended";
  if (row.winner) {
    EXPECT_FALSE(*error) << error->message();
    boost::system::error_code ec;
    EXPECT_EQ(won.remote_endpoint(ec), endpoints[*row.winner]);
  } else {
    EXPECT_EQ(*error, row.error) << error->message();
    EXPECT_FALSE(won.is_open());
  }
  EXPECT_GE(elapsed, row.atLeast);
  EXPECT_LT(elapsed, row.below);
  // Every losing attempt was closed, the winner's included when none won.
  for (const auto& hole : holes) EXPECT_EQ(hole->PendingConnects(), 0) << "port " << hole->Port();
}

std::string RowName(const testing::TestParamInfo<RaceRow>& row) { return row.param.name; }

const boost::system::error_code kRefused = asio::error::connection_refused;
const boost::system::error_code kTimeout = boost::beast::error::timeout;
constexpr auto kDelay = platform::kConnectionAttemptDelay;

INSTANTIATE_TEST_SUITE_P(
    Loopback, Race,
    testing::Values(
        RaceRow{"Ipv6BlackHoleThenIpv4", {{Peer::BlackHole, "::1"}, {Peer::Live, "127.0.0.1"}}, 10s, 1, {},
                kDelay, 1s},
        RaceRow{"Ipv6RefusedThenIpv4", {{Peer::Refused, "::1"}, {Peer::Live, "127.0.0.1"}}, 10s, 1, {}, 0ms,
                kDelay},
        RaceRow{"TwoBlackHolesThenALiveAddress",
                {{Peer::BlackHole, "127.1.0.2"}, {Peer::BlackHole, "127.1.0.3"}, {Peer::Live, "127.1.0.4"}},
                10s, 2, {}, 2 * kDelay, 1s},
        RaceRow{"EveryAddressABlackHoleEndsAtTheLimit",
                {{Peer::BlackHole, "::1"}, {Peer::BlackHole, "127.0.0.1"}, {Peer::BlackHole, "127.1.0.2"}}, 1s,
                std::nullopt, kTimeout, 1s, 1500ms},
        RaceRow{"OneAddressRefused", {{Peer::Refused, "127.0.0.1"}}, 10s, std::nullopt, kRefused, 0ms, kDelay},
        RaceRow{"TheFirstAddressErrorIsReported", {{Peer::Refused, "::1"}, {Peer::BlackHole, "127.0.0.1"}}, 1s,
                std::nullopt, kRefused, 1s, 1500ms}),
    RowName);

}  // namespace
