#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/name_lookup.h"

namespace platform {

// How long an attempt may stay pending before the next address is tried
// beside it (RFC 8305's Connection Attempt Delay).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// How long the race waits for the IPv6 answer once the IPv4 one has come
// (RFC 8305's Resolution Delay).
inline constexpr std::chrono::milliseconds kResolutionDelay{50};

// The addresses a race has not tried yet, in the order it tries them: each
// family's in the order they were added (the resolver's, which already ranks
// them by RFC 6724), the two families taking turns, starting with the family
// given; a family with none left lets the other go on. An address added later
// joins its family's queue.
class AttemptOrder {
 public:
  explicit AttemptOrder(Family first) : next_(first) {}

  void Add(const boost::asio::ip::tcp::endpoint& e) { untried_[FamilyOf(e)].push_back(e); }

  // The next address to try, or nothing when none is left.
  std::optional<boost::asio::ip::tcp::endpoint> TakeNext();

  bool Empty() const { return untried_.ipv6.empty() && untried_.ipv4.empty(); }

 private:
  PerFamily<std::deque<boost::asio::ip::tcp::endpoint>> untried_;
  Family next_;
};

// One connection attempt that failed.
struct FailedAttempt {
  boost::asio::ip::tcp::endpoint endpoint;
  boost::system::error_code error;
};

// How a race ended.
struct RaceOutcome {
  // Open and connected when the race was won; closed otherwise.
  boost::asio::ip::tcp::socket socket;
  // When no attempt connected: the first address's error, or, when no address
  // was found, the name lookup's.
  boost::system::error_code error;
  // No address was found: error is the lookup's, or none when it was still
  // pending at the deadline.
  bool lookupFailed = false;
  // When no attempt connected: every attempt made, in the order they started,
  // each with its error (the first one's is error).
  std::vector<FailedAttempt> failed;
  // When the addresses came from a lookup that the system answers from the
  // hosts file: what the file lists for the name.
  std::shared_ptr<const HostsListing> hostsFile;
};

// The failed attempts of a race that no attempt won, as the dial error names
// them after "dial tcp ": each address tried, in the order tried, with
// "(from FILE)" when the hosts file FILE lists it for the name, and its error
// (SystemErrorText), separated by "; ":
// "0.0.0.0:443 (from /etc/hosts): connect: Connection refused",
// "[::1]:443: connect: Connection refused; 127.0.0.1:443: connect: ...".
std::string FailedAttemptsText(const RaceOutcome& outcome);

// Called once, on the race's strand, with the outcome.
using RaceHandler = std::function<void(RaceOutcome)>;

// Executor contract: the race keeps its state without a lock, so every one of
// its handlers runs on a strand of executor, and so does the handler it
// completes with; executor may be run by any number of threads. Nothing of
// the race blocks the executor: the name lookup, the hosts file read
// included, runs on threads of its own (name_lookup.h). The race
// holds itself alive until its last operation has completed, and it always
// completes by the deadline, so running executor until it runs out of work
// runs the race to its end.

// Connects to one of endpoints, tried in AttemptOrder from the first
// endpoint's family, as RFC 8305 races them:
// the next attempt starts when the last one started has been pending for
// kConnectionAttemptDelay, or at once when an attempt fails outright; earlier
// attempts keep going. The first connection made wins; every other attempt is
// closed, pending or connected. Attempts still pending at the deadline end
// with boost::beast::error::timeout.
void AsyncRaceConnect(const boost::asio::any_io_executor& executor,
                      std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                      std::chrono::steady_clock::time_point deadline, RaceHandler handler);

// Looks host up, one lookup per family (RFC 8305 section 3), and races the
// addresses as AsyncRaceConnect does, lookup and race within one deadline.
// The race starts as soon as IPv6 addresses come, or kResolutionDelay after
// IPv4 ones if the IPv6 lookup is still pending then; addresses that come
// later join the race, in AttemptOrder from IPv6. A lookup still pending when
// the race ends is abandoned, never waited for.
void AsyncLookupAndRace(const boost::asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
                        std::chrono::steady_clock::time_point deadline, RaceHandler handler);

}  // namespace platform
