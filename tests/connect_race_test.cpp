// The TLS client's connect step: the order in which resolved addresses are
// tried, the race between them against real loopback peers (listeners that
// accept, ports that refuse, and black holes that drop every SYN), and the
// name lookup that feeds the race (per family, or from the hosts file, and
// with lookup threads that cannot start), against a loopback DNS peer in a
// private network namespace.

#include "platform/connect_race.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/name_lookup.h"
#include "platform/name_lookup_testing.h"
#include "tests/support/black_hole.h"
#include "tests/support/dns_peer.h"
#include "tests/support/files.h"
#include "tests/support/private_network.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::endpoint At(const std::string& address, std::uint16_t port = 443) {
  return {asio::ip::make_address(address), port};
}

// The one order in which a race tries its addresses.
TEST(AttemptOrder, KeepsEachFamilysOrderAndInterleavesTheFamilies) {
  const auto a6 = At("::1");
  const auto b6 = At("fe80::1");
  const auto c6 = At("fe80::2");
  const auto a4 = At("127.0.0.1");
  const auto b4 = At("127.0.0.2");
  const auto c4 = At("127.0.0.3");
  using platform::Family;
  struct Row {
    Family first;
    std::vector<tcp::endpoint> added;
    std::vector<tcp::endpoint> tried;
  };
  const std::vector<Row> rows = {
      {Family::Ipv6, {}, {}},
      {Family::Ipv6, {a4}, {a4}},
      {Family::Ipv6, {a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {Family::Ipv4, {a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {Family::Ipv6, {a6, a4, b4, c4, b6}, {a6, a4, b6, b4, c4}},
      {Family::Ipv4, {a4, b4, c4}, {a4, b4, c4}},
      {Family::Ipv6, {b6, a6, c6}, {b6, a6, c6}},
      // A lookup starts with IPv6, whichever family's answer came first.
      {Family::Ipv6, {a4, b4, a6}, {a6, a4, b4}},
  };
  for (const Row& row : rows) {
    platform::AttemptOrder order(row.first);
    for (const tcp::endpoint& e : row.added) order.Add(e);
    std::vector<tcp::endpoint> tried;
    while (const std::optional<tcp::endpoint> next = order.TakeNext()) tried.push_back(*next);
    EXPECT_EQ(tried, row.tried) << "from " << ::testing::PrintToString(row.added);
    EXPECT_TRUE(order.Empty());
  }
}

// Addresses that come while the race runs join their family's turn.
TEST(AttemptOrder, LateAddressesJoinTheirFamilysTurn) {
  platform::AttemptOrder order(platform::Family::Ipv6);
  order.Add(At("127.0.0.1"));
  order.Add(At("127.0.0.2"));
  EXPECT_EQ(order.TakeNext(), At("127.0.0.1"));
  order.Add(At("::1"));
  order.Add(At("::2"));
  // IPv6 had no turn yet: it goes next, then the families alternate.
  EXPECT_EQ(order.TakeNext(), At("::1"));
  EXPECT_EQ(order.TakeNext(), At("127.0.0.2"));
  EXPECT_EQ(order.TakeNext(), At("::2"));
  EXPECT_EQ(order.TakeNext(), std::nullopt);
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
  std::vector<platform::FailedAttempt> failed;
  tcp::socket won(client);
  const auto start = Clock::now();
  platform::AsyncRaceConnect(client.get_executor(), endpoints, start + row.limit, [&](platform::RaceOutcome outcome) {
    EXPECT_FALSE(error) << "the race ended twice";
    EXPECT_FALSE(outcome.lookupFailed);
    error = outcome.error;
    failed = outcome.failed;
    won = std::move(outcome.socket);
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
    // Every address was tried, in order, each failure kept with its address.
    std::vector<tcp::endpoint> tried;
    for (const platform::FailedAttempt& f : failed) tried.push_back(f.endpoint);
    EXPECT_EQ(tried, endpoints);
    if (!failed.empty()) {
      EXPECT_EQ(failed.front().error, row.error);
    }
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
        RaceRow{"Ipv6BlackHoleThenIpv4", {{Peer::BlackHole, "::1"}, {Peer::Live, "127.0.0.1"}}, 10s, 1, {}, kDelay, 1s},
        RaceRow{"Ipv6RefusedThenIpv4", {{Peer::Refused, "::1"}, {Peer::Live, "127.0.0.1"}}, 10s, 1, {}, 0ms, kDelay},
        RaceRow{"TwoBlackHolesThenALiveAddress",
                {{Peer::BlackHole, "127.1.0.2"}, {Peer::BlackHole, "127.1.0.3"}, {Peer::Live, "127.1.0.4"}},
                10s,
                2,
                {},
                2 * kDelay,
                1s},
        RaceRow{"EveryAddressABlackHoleEndsAtTheLimit",
                {{Peer::BlackHole, "::1"}, {Peer::BlackHole, "127.0.0.1"}, {Peer::BlackHole, "127.1.0.2"}},
                1s,
                std::nullopt,
                kTimeout,
                1s,
                1500ms},
        RaceRow{"OneAddressRefused", {{Peer::Refused, "127.0.0.1"}}, 10s, std::nullopt, kRefused, 0ms, kDelay},
        RaceRow{"TheFirstAddressErrorIsReported",
                {{Peer::Refused, "::1"}, {Peer::BlackHole, "127.0.0.1"}},
                1s,
                std::nullopt,
                kRefused,
                1s,
                1500ms}),
    RowName);

// A row of the lookup that feeds the race: how the DNS peer answers each
// family, and which loopback peers listen on the addresses it gives.
struct LookupRow {
  std::string name;
  testsupport::DnsReply a;
  testsupport::DnsReply aaaa;
  std::vector<Address> peers;  // every address the peer may give, with what listens there
  std::chrono::milliseconds limit;
  std::optional<std::string> winner;  // the address that must win; none: the lookup fails
  boost::system::error_code error;    // when it fails: the lookup's error (none: still pending)
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

void PrintTo(const LookupRow& row, std::ostream* os) { *os << row.name; }

// The resolver's own timeout is longer than any row, so a lost answer stays
// lost for the row's whole life.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";

// A private network and mount namespace whose only name server is a DNS
// peer on 127.0.0.1, with a scratch directory for its files.
class DnsScene {
 public:
  // hosts: lines the hosts file lists beside localhost.
  explicit DnsScene(const std::string& tag, const std::string& hosts = "")
      : scratch_(std::filesystem::temp_directory_path() /
                 ("pardalox-lookup-" + std::to_string(::getpid()) + "-" + tag)) {
    std::filesystem::create_directories(scratch_);
    testsupport::WriteFile((scratch_ / "resolv.conf").string(), kResolvConf);
    testsupport::WriteFile((scratch_ / "hosts").string(), "127.0.0.1 localhost\n::1 localhost\n" + hosts);
    network_.emplace((scratch_ / "resolv.conf").string(), (scratch_ / "hosts").string());
  }
  // The file at hostsFile itself bound over /etc/hosts.
  struct Bound {
    std::string hostsFile;
  };
  DnsScene(const std::string& tag, const Bound& bound)
      : scratch_(std::filesystem::temp_directory_path() /
                 ("pardalox-lookup-" + std::to_string(::getpid()) + "-" + tag)) {
    std::filesystem::create_directories(scratch_);
    testsupport::WriteFile((scratch_ / "resolv.conf").string(), kResolvConf);
    network_.emplace((scratch_ / "resolv.conf").string(), bound.hostsFile);
  }
  ~DnsScene() {
    network_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  DnsScene(const DnsScene&) = delete;
  DnsScene& operator=(const DnsScene&) = delete;

 private:
  std::filesystem::path scratch_;
  std::optional<testsupport::PrivateNetwork> network_;
};

// A name of the row's own: a lookup left pending by one row is never joined
// by another.
std::string HostOf(const std::string& tag) {
  std::string host;
  for (const char c : tag) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host + ".test";
}

class LookupRace : public testing::TestWithParam<LookupRow> {};

TEST_P(LookupRace, StartsOnTheFirstUsefulAnswerAndNeverWaitsForALostOne) {
  const LookupRow& row = GetParam();
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  DnsScene scene(row.name);
  const std::string host = HostOf(row.name);
  testsupport::DnsPeer dns(host, row.a, row.aaaa);

  // Every peer on one port, since the name gives addresses, not ports.
  asio::io_context server;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::vector<std::unique_ptr<testsupport::BlackHole>> holes;
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(server, At("127.0.0.1", 0));
    port = probe.local_endpoint().port();
  }
  for (const Address& a : row.peers) {
    if (a.peer == Peer::Live) listeners.push_back(std::make_unique<tcp::acceptor>(server, At(a.ip, port)));
    if (a.peer == Peer::BlackHole) holes.push_back(std::make_unique<testsupport::BlackHole>(a.ip, port));
  }

  asio::io_context client(1);
  std::optional<platform::RaceOutcome> outcome;
  const auto start = Clock::now();
  platform::AsyncLookupAndRace(client.get_executor(), host, port, start + row.limit, [&](platform::RaceOutcome o) {
    EXPECT_FALSE(outcome) << "the race ended twice";
    outcome.emplace(std::move(o));
  });
  client.run();
  const auto elapsed = Clock::now() - start;

  ASSERT_TRUE(outcome) << "the race never ended";
  if (row.winner) {
    EXPECT_FALSE(outcome->lookupFailed);
    EXPECT_FALSE(outcome->error) << outcome->error.message();
    boost::system::error_code ec;
    EXPECT_EQ(outcome->socket.remote_endpoint(ec), At(*row.winner, port));
  } else {
    EXPECT_TRUE(outcome->lookupFailed);
    EXPECT_EQ(outcome->error, row.error) << outcome->error.message();
    EXPECT_FALSE(outcome->socket.is_open());
  }
  EXPECT_GE(elapsed, row.atLeast);
  EXPECT_LT(elapsed, row.below);
  for (const auto& hole : holes) EXPECT_EQ(hole->PendingConnects(), 0) << "port " << hole->Port();
}

using testsupport::DnsReply;
const boost::system::error_code kNotFound = asio::error::host_not_found;
constexpr auto kResolutionDelay = platform::kResolutionDelay;

INSTANTIATE_TEST_SUITE_P(
    LoopbackDns, LookupRace,
    testing::Values(
        LookupRow{"AaaaLostIpv4Answers",
                  DnsReply::Answer({"127.0.0.1"}),
                  DnsReply::Drop(),
                  {{Peer::Live, "127.0.0.1"}},
                  10s,
                  "127.0.0.1",
                  {},
                  kResolutionDelay,
                  500ms},
        LookupRow{"ALostIpv6Answers",
                  DnsReply::Drop(),
                  DnsReply::Answer({"::1"}),
                  {{Peer::Live, "::1"}},
                  10s,
                  "::1",
                  {},
                  0ms,
                  kResolutionDelay},
        // IPv4 alone is raced once the resolution delay is over; IPv6 joins
        // when it comes, and wins while IPv4 is still pending.
        LookupRow{"LateIpv6JoinsTheRace",
                  DnsReply::Answer({"127.0.0.1"}),
                  DnsReply::Answer({"::1"}, 150ms),
                  {{Peer::BlackHole, "127.0.0.1"}, {Peer::Live, "::1"}},
                  10s,
                  "::1",
                  {},
                  150ms,
                  1s},
        // IPv6 answered first, and is a black hole: IPv4 is tried beside it.
        LookupRow{"Ipv6BlackHoleIpv4Answers",
                  DnsReply::Answer({"127.0.0.1"}),
                  DnsReply::Answer({"::1"}),
                  {{Peer::BlackHole, "::1"}, {Peer::Live, "127.0.0.1"}},
                  10s,
                  "127.0.0.1",
                  {},
                  platform::kConnectionAttemptDelay,
                  1s},
        // An empty IPv6 answer is no failure while IPv4 is still coming.
        LookupRow{"EmptyIpv6AnswerThenIpv4",
                  DnsReply::Answer({"127.0.0.1"}, 200ms),
                  DnsReply::Answer({}),
                  {{Peer::Live, "127.0.0.1"}},
                  10s,
                  "127.0.0.1",
                  {},
                  200ms,
                  1s},
        LookupRow{"BothLostEndsAtTheLimit", DnsReply::Drop(), DnsReply::Drop(), {}, 1s, std::nullopt, {}, 1s, 1500ms},
        LookupRow{"NoSuchName", DnsReply::NxDomain(), DnsReply::NxDomain(), {}, 10s, std::nullopt, kNotFound, 0ms, 1s},
        // One family's "no such address" says nothing about the other's lost
        // answer: the lookup timed out.
        LookupRow{"ALostAaaaNoSuchName", DnsReply::Drop(), DnsReply::NxDomain(), {}, 1s, std::nullopt, {}, 1s, 1500ms}),
    [](const testing::TestParamInfo<LookupRow>& row) { return row.param.name; });

// A lookup that never returns is joined by the next attempt for the same name
// rather than started again, so blocked system calls do not pile up.
TEST(LookupPileUp, ABlockedLookupIsJoinedNotRepeated) {
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // A name of this run's own: the blocked lookups of an earlier run in this
  // process (--gtest_repeat) are never joined.
  static int run = 0;
  const std::string host = HostOf("PileUp" + std::to_string(++run));
  DnsScene scene("PileUp");
  testsupport::DnsPeer dns(host, DnsReply::Drop(), DnsReply::Drop());
  const int before = platform::RunningLookups();
  for (int attempt = 0; attempt < 3; ++attempt) {
    asio::io_context client(1);
    std::optional<platform::RaceOutcome> outcome;
    platform::AsyncLookupAndRace(client.get_executor(), host, 443, Clock::now() + 200ms,
                                 [&](platform::RaceOutcome o) { outcome.emplace(std::move(o)); });
    client.run();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->lookupFailed);
    EXPECT_FALSE(outcome->error) << outcome->error.message();
  }
  EXPECT_EQ(platform::RunningLookups() - before, 2);
  EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kA), 1);
  EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kAaaa), 1);
}

// Runs one race through the lookup of host on port, and what came of it.
struct LookupRun {
  platform::RaceOutcome outcome;
  Clock::duration elapsed;
};

// The winner's socket belongs to CLIENT, which must outlive it.
LookupRun LookUpAndRace(asio::io_context& client, const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds limit) {
  std::optional<platform::RaceOutcome> outcome;
  const auto start = Clock::now();
  platform::AsyncLookupAndRace(client.get_executor(), host, port, start + limit,
                               [&](platform::RaceOutcome o) { outcome.emplace(std::move(o)); });
  client.run();
  if (!outcome) throw std::logic_error("the race never ended");
  return {std::move(*outcome), Clock::now() - start};
}

// A free port on both loopback addresses, found by binding it on 127.0.0.1.
std::uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, At("127.0.0.1", 0));
  return probe.local_endpoint().port();
}

// Lookup threads that fail to start, by the order of their start: the ones
// listed throw what std::thread throws when the system has no thread to give.
class FailingThreadStarts {
 public:
  explicit FailingThreadStarts(std::vector<int> failing)
      : previous_(platform::ReplaceThreadStarter([this, failing](std::function<void()> work) {
          if (std::ranges::find(failing, ++starts_) != failing.end()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          }
          std::thread(std::move(work)).detach();
        })) {}
  ~FailingThreadStarts() { platform::ReplaceThreadStarter(std::move(previous_)); }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

 private:
  std::atomic<int> starts_{0};
  platform::ThreadStarter previous_;
};

// A lookup whose thread cannot start is an error for its family alone: the
// other family's addresses are raced as usual, and when no family could start
// (or the hosts file read that comes first could not) the lookup fails with
// the system's error, at once. Nothing is left counted as running, and no
// query goes out for a family that never started.
TEST(LookupThreadStart, AFamilyWhoseThreadCannotStartFailsAlone) {
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string name;
    std::vector<int> failing;  // 1: the hosts file read's thread, 2: IPv6's, 3: IPv4's
    std::optional<std::string> winner;
    int aQueries;
    int aaaaQueries;
  };
  const std::vector<Row> rows = {
      {"Ipv6ThreadFails", {2}, "127.0.0.1", 1, 0},
      {"Ipv4ThreadFails", {3}, "::1", 0, 1},
      {"BothThreadsFail", {2, 3}, std::nullopt, 0, 0},
      {"ReadThreadFails", {1}, std::nullopt, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DnsScene scene(row.name);
    const std::string host = HostOf(row.name);
    testsupport::DnsPeer dns(host, DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"}));
    const std::uint16_t port = FreePort();
    asio::io_context server;
    tcp::acceptor live4(server, At("127.0.0.1", port));
    tcp::acceptor live6(server, At("::1", port));
    const int before = platform::RunningLookups();
    asio::io_context client(1);
    LookupRun r = [&] {
      FailingThreadStarts failing(row.failing);
      return LookUpAndRace(client, host, port, 10s);
    }();
    if (row.winner) {
      EXPECT_FALSE(r.outcome.error) << r.outcome.error.message();
      boost::system::error_code ec;
      EXPECT_EQ(r.outcome.socket.remote_endpoint(ec), At(*row.winner, port));
    } else {
      EXPECT_TRUE(r.outcome.lookupFailed);
      EXPECT_EQ(r.outcome.error, boost::system::errc::resource_unavailable_try_again) << r.outcome.error.message();
    }
    EXPECT_LT(r.elapsed, 1s);
    EXPECT_EQ(platform::RunningLookups(), before);
    EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kA), row.aQueries);
    EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kAaaa), row.aaaaQueries);
  }
}

// A name that the hosts file lists is answered from the file alone, for both
// families, as one system lookup answers it: DNS is never asked, not even for
// the family the file does not list, so an address it would give is never
// tried ahead of the file's.
TEST(HostsFile, AListedNameIsAnsweredFromTheHostsFileAlone) {
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string name;
    std::string listed;  // the hosts file's line for the name, "{host}" standing for it
    std::vector<Address> peers;
    std::string winner;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
  };
  const std::vector<Row> rows = {
      // DNS would give ::1, a black hole that the race would try first.
      {"Ipv4Listed",
       "127.0.0.1 {host}",
       {{Peer::Live, "127.0.0.1"}, {Peer::BlackHole, "::1"}},
       "127.0.0.1",
       0ms,
       kDelay},
      // Both families from the file, by an alias in another case: IPv6 is
      // tried first and IPv4 after the attempt delay.
      {"BothListedByAlias",
       "::1 other.test {HOST}\n127.0.0.1 other.test {HOST}",
       {{Peer::Live, "127.0.0.1"}, {Peer::BlackHole, "::1"}},
       "127.0.0.1",
       kDelay,
       1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string host = HostOf(row.name);
    std::string upper = host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string listed = boost::algorithm::replace_all_copy(row.listed, "{host}", host);
    boost::algorithm::replace_all(listed, "{HOST}", upper);
    DnsScene scene(row.name, listed + "\n");
    testsupport::DnsPeer dns(host, DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"}));
    const std::uint16_t port = FreePort();
    asio::io_context server;
    std::vector<std::unique_ptr<tcp::acceptor>> listeners;
    std::vector<std::unique_ptr<testsupport::BlackHole>> holes;
    for (const Address& a : row.peers) {
      if (a.peer == Peer::Live) listeners.push_back(std::make_unique<tcp::acceptor>(server, At(a.ip, port)));
      if (a.peer == Peer::BlackHole) holes.push_back(std::make_unique<testsupport::BlackHole>(a.ip, port));
    }
    asio::io_context client(1);
    const LookupRun r = LookUpAndRace(client, host, port, 10s);
    EXPECT_FALSE(r.outcome.error) << r.outcome.error.message();
    boost::system::error_code ec;
    EXPECT_EQ(r.outcome.socket.remote_endpoint(ec), At(row.winner, port));
    EXPECT_GE(r.elapsed, row.atLeast);
    EXPECT_LT(r.elapsed, row.below);
    EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kA), 0);
    EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kAaaa), 0);
    for (const auto& hole : holes) EXPECT_EQ(hole->PendingConnects(), 0) << "port " << hole->Port();
  }
}

// A race that no address won names every address tried, in order, with its
// error, and says which of them the hosts file gave: what tells an entry that
// blocks the name from an outage.
TEST(HostsFile, AFailedRaceNamesTheAddressesTriedAndTheHostsFile) {
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string name;
    std::string listed;  // the hosts file's lines for the name, "{host}" standing for it
    std::string text;    // FailedAttemptsText, "{port}" standing for the port
  };
  const std::vector<Row> rows = {
      {"RefusedFromTheFile", "127.0.0.1 {host}", "127.0.0.1:{port} (from /etc/hosts): connect: Connection refused"},
      {"BothFromTheFile", "::1 {host}\n127.0.0.1 {host}",
       "[::1]:{port} (from /etc/hosts): connect: Connection refused; "
       "127.0.0.1:{port} (from /etc/hosts): connect: Connection refused"},
      // Through DNS: the addresses, and no file.
      {"FromDns", "", "[::1]:{port}: connect: Connection refused; 127.0.0.1:{port}: connect: Connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string host = HostOf("Named" + row.name);
    DnsScene scene(row.name, boost::algorithm::replace_all_copy(row.listed, "{host}", host) + "\n");
    testsupport::DnsPeer dns(host, DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"}));
    const std::uint16_t port = FreePort();
    asio::io_context client(1);
    const LookupRun r = LookUpAndRace(client, host, port, 10s);
    EXPECT_FALSE(r.outcome.lookupFailed);
    EXPECT_EQ(r.outcome.error, asio::error::connection_refused) << r.outcome.error.message();
    EXPECT_EQ(platform::FailedAttemptsText(r.outcome),
              boost::algorithm::replace_all_copy(row.text, "{port}", std::to_string(port)));
  }
}

// Waits, a bounded time, until no read or system call is left running beyond
// before.
bool RunningLookupsReturnTo(int before) {
  for (int i = 0; i < 1000 && platform::RunningLookups() > before; ++i) std::this_thread::sleep_for(10ms);
  return platform::RunningLookups() <= before;
}

// The hosts file is read as a part of the lookup, on a thread of its own, and
// within the lookup's limit: a hosts file that blocks (a FIFO without a
// writer) or never ends ends the lookup at the limit, like a lost answer,
// with no query made; the blocked read is joined by the next attempt, and a
// read that nobody waits for any more stops.
TEST(HostsFile, AHostsFileThatBlocksOrNeverEndsEndsTheLookupAtTheLimit) {
  if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  const std::filesystem::path fifo =
      std::filesystem::temp_directory_path() / ("pardalox-hosts-fifo-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string name;
    std::string hostsFile;
    int runningAfterTwoAttempts;  // reads still running after two attempts
  };
  const std::vector<Row> rows = {
      {"Fifo", fifo.string(), 1},
      {"NeverEnds", "/dev/zero", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = platform::RunningLookups();
    {
      DnsScene scene("Blocking" + row.name, DnsScene::Bound{row.hostsFile});
      const std::string host = HostOf("Blocking" + row.name);
      testsupport::DnsPeer dns(host, DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"}));
      for (int attempt = 0; attempt < 2; ++attempt) {
        asio::io_context client(1);
        const LookupRun r = LookUpAndRace(client, host, 443, 500ms);
        EXPECT_TRUE(r.outcome.lookupFailed);
        EXPECT_FALSE(r.outcome.error) << r.outcome.error.message();
        EXPECT_GE(r.elapsed, 500ms);
      }
      if (row.runningAfterTwoAttempts == 0) {
        EXPECT_TRUE(RunningLookupsReturnTo(before)) << "a read that nobody waits for goes on";
      } else {
        EXPECT_EQ(platform::RunningLookups() - before, row.runningAfterTwoAttempts);
      }
      EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kA), 0);
      EXPECT_EQ(dns.Queries(testsupport::DnsPeer::kAaaa), 0);
    }
    // A writer that comes and goes ends the FIFO's read, which then finds no
    // one waiting.
    if (row.hostsFile == fifo.string()) {
      const int writer = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ::close(writer);
    }
    EXPECT_TRUE(RunningLookupsReturnTo(before));
  }
  std::filesystem::remove(fifo);
}

}  // namespace
