#include "platform/connect_race.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::vector<tcp::endpoint> RaceOrder(const std::vector<tcp::endpoint>& resolved) {
  if (resolved.empty()) return {};
  const bool firstIsV6 = resolved.front().address().is_v6();
  std::vector<tcp::endpoint> same;
  std::vector<tcp::endpoint> other;
  for (const tcp::endpoint& e : resolved) (e.address().is_v6() == firstIsV6 ? same : other).push_back(e);
  std::vector<tcp::endpoint> order;
  order.reserve(resolved.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

namespace {

Family FamilyOf(const tcp::endpoint& e) { return e.address().is_v6() ? Family::Ipv6 : Family::Ipv4; }
Family Other(Family f) { return f == Family::Ipv6 ? Family::Ipv4 : Family::Ipv6; }
std::size_t Index(Family f) { return f == Family::Ipv6 ? 0 : 1; }

// A family whose lookup failed for a reason other than the name having no
// address of it: a lost answer, a failing server.
bool IsHardLookupFailure(const error_code& ec) { return ec != asio::error::host_not_found; }

// One race. Its handlers hold it alive until the last of them has run, so it
// outlives every socket and timer operation it started; a lookup thread holds
// it only weakly, and only until the race ends.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline, RaceHandler handler)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        handler_(std::move(handler)),
        deadline_(executor, deadline),
        nextAttempt_(executor),
        resolutionDelay_(executor) {}

  // Races a fixed list of addresses, in the order given.
  void StartWith(const std::vector<tcp::endpoint>& endpoints) {
    for (const tcp::endpoint& e : endpoints) untried_[Index(FamilyOf(e))].push_back(e);
    if (!endpoints.empty()) nextFamily_ = FamilyOf(endpoints.front());
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->ArmDeadline();
      if (self->NothingUntried()) {
        self->lookupError_[0] = asio::error::host_not_found;
        self->Finish(kNoWinner);
        return;
      }
      self->Begin();
    });
  }

  // Looks host up and races what comes.
  void StartLookup(const std::string& host, std::uint16_t port, Families families) {
    asio::dispatch(strand_, [self = shared_from_this(), host, port, families] {
      self->ArmDeadline();
      std::weak_ptr<Race> weak = self;
      self->lookups_ = StartFamilyLookups(host, port, families, [weak, strand = self->strand_](FamilyAnswer a) {
        // On the lookup's thread: hand the answer to the strand. The race
        // cancels this handler before it ends, so the executor is alive here.
        asio::post(strand, [weak, a = std::move(a)]() mutable {
          if (auto race = weak.lock()) race->OnAnswer(std::move(a));
        });
      });
      const Families asked = self->lookups_.Asked();
      self->lookupPending_[0] = asked.ipv6;
      self->lookupPending_[1] = asked.ipv4;
      if (!asked.ipv6 && !asked.ipv4) {
        // No family the caller wants is one this machine has.
        self->lookupError_[0] = asio::error::host_not_found;
        self->Finish(kNoWinner);
      }
    });
  }

 private:
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor, tcp::endpoint e) : socket(executor), endpoint(e) {}
    tcp::socket socket;
    tcp::endpoint endpoint;
    error_code error;
    bool pending = true;
  };

  void ArmDeadline() {
    deadline_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
      if (!ec) self->OnDeadline();
    }));
  }

  bool NothingUntried() const { return untried_[0].empty() && untried_[1].empty(); }
  bool AnyLookupPending() const { return lookupPending_[0] || lookupPending_[1]; }
  bool AnyAttemptPending() const {
    for (const Attempt& a : attempts_) {
      if (a.pending) return true;
    }
    return false;
  }

  void OnAnswer(FamilyAnswer answer) {
    const std::size_t f = Index(answer.family);
    if (finished_ || !lookupPending_[f]) return;
    lookupPending_[f] = false;
    if (answer.error) {
      lookupError_[f] = answer.error;
    } else {
      for (const tcp::endpoint& e : answer.endpoints) untried_[f].push_back(e);
    }
    if (!started_) {
      if (!untried_[0].empty() || (!untried_[1].empty() && !lookupPending_[0])) {
        Begin();
      } else if (!untried_[1].empty()) {
        // IPv4 came first: give IPv6 a moment, as it is preferred.
        resolutionDelay_.expires_after(kResolutionDelay);
        resolutionDelay_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
          if (!ec && !self->finished_ && !self->started_) self->Begin();
        }));
      } else if (!AnyLookupPending()) {
        Finish(kNoWinner);
      }
      return;
    }
    if (waitingForAddresses_ && !NothingUntried()) {
      StartNext();
    } else if (!AnyLookupPending() && NothingUntried() && !AnyAttemptPending()) {
      Finish(kNoWinner);
    }
  }

  // Starts the first attempt: with the first given address's family for a
  // fixed list, with IPv6 when it is known for a lookup.
  void Begin() {
    started_ = true;
    resolutionDelay_.cancel();
    StartNext();
  }

  // The next address: of the family after the last attempt's when it has one
  // left, which interleaves the families, otherwise of the same family.
  std::optional<tcp::endpoint> TakeNext() {
    Family f = nextFamily_;
    if (untried_[Index(f)].empty()) f = Other(f);
    if (untried_[Index(f)].empty()) return std::nullopt;
    tcp::endpoint e = untried_[Index(f)].front();
    untried_[Index(f)].pop_front();
    nextFamily_ = Other(f);
    return e;
  }

  void StartNext() {
    // Whatever wait was armed for the last attempt is over: the next attempt
    // starts now, and its own wait replaces it.
    ++generation_;
    nextAttempt_.cancel();
    const std::optional<tcp::endpoint> next = TakeNext();
    waitingForAddresses_ = !next;
    if (!next) return;
    const std::size_t i = attempts_.size();
    Attempt& attempt = attempts_.emplace_back(executor_, *next);
    error_code ec;
    attempt.socket.open(next->protocol(), ec);
    if (ec) {
      // A family this machine cannot use fails like a refused connection.
      asio::post(strand_, [self = shared_from_this(), i, ec] { self->OnConnect(i, ec); });
      return;
    }
    attempt.socket.async_connect(
        *next, asio::bind_executor(strand_, [self = shared_from_this(), i](const error_code& e) { self->OnConnect(i, e); }));
    // A timer whose wait has already completed cannot be cancelled, so each
    // wait carries the generation it was armed for and a stale one does nothing.
    nextAttempt_.expires_after(kConnectionAttemptDelay);
    nextAttempt_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), generation = generation_](const error_code& e) {
          if (!e && !self->finished_ && generation == self->generation_) self->StartNext();
        }));
  }

  void OnConnect(std::size_t i, const error_code& ec) {
    Attempt& attempt = attempts_[i];
    attempt.pending = false;
    if (finished_) return;  // Finish has closed this socket already.
    if (!ec) {
      Finish(i);
      return;
    }
    attempt.error = ec;
    error_code ignored;
    attempt.socket.close(ignored);
    if (!NothingUntried()) {
      StartNext();
    } else if (!AnyAttemptPending() && !AnyLookupPending()) {
      Finish(kNoWinner);
    } else {
      waitingForAddresses_ = true;
    }
  }

  void OnDeadline() {
    if (finished_) return;
    for (Attempt& attempt : attempts_) {
      if (attempt.pending) attempt.error = boost::beast::error::timeout;
    }
    Finish(kNoWinner);
  }

  // When no address was found: the error of a family that failed for a reason
  // other than having no address (its answer lost, and so still pending at the
  // deadline, or its server failing), IPv6's before IPv4's; a name that no
  // family has an address for only when both said so. A pending family is
  // reported as none, which the caller words as a timeout.
  error_code LookupError() const {
    for (std::size_t f = 0; f < 2; ++f) {
      if (lookupPending_[f]) return {};
      if (lookupError_[f] && IsHardLookupFailure(lookupError_[f])) return lookupError_[f];
    }
    return asio::error::host_not_found;
  }

  void Finish(std::size_t winner) {
    finished_ = true;
    lookups_.Cancel();
    deadline_.cancel();
    nextAttempt_.cancel();
    resolutionDelay_.cancel();
    for (std::size_t j = 0; j < attempts_.size(); ++j) {
      error_code ignored;
      if (j != winner) attempts_[j].socket.close(ignored);
    }
    RaceOutcome outcome{tcp::socket(executor_), {}, false};
    if (winner != kNoWinner) {
      outcome.socket = std::move(attempts_[winner].socket);
    } else if (attempts_.empty()) {
      outcome.lookupFailed = true;
      outcome.error = LookupError();
    } else {
      outcome.error = attempts_.front().error;
    }
    // Released before the call: the handler may own what owns this race.
    RaceHandler handler = std::move(handler_);
    handler_ = nullptr;
    handler(std::move(outcome));
  }

  static constexpr std::size_t kNoWinner = static_cast<std::size_t>(-1);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  RaceHandler handler_;
  asio::steady_timer deadline_;
  asio::steady_timer nextAttempt_;
  asio::steady_timer resolutionDelay_;
  PendingLookups lookups_;
  std::array<bool, 2> lookupPending_{false, false};  // by Index(family)
  std::array<error_code, 2> lookupError_;
  std::array<std::deque<tcp::endpoint>, 2> untried_;
  Family nextFamily_ = Family::Ipv6;
  // Addressed by index from their handlers; a deque keeps them in place.
  std::deque<Attempt> attempts_;
  unsigned generation_ = 0;
  bool started_ = false;
  bool waitingForAddresses_ = false;
  bool finished_ = false;
};

}  // namespace

void AsyncRaceConnect(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
                      std::chrono::steady_clock::time_point deadline, RaceHandler handler) {
  std::make_shared<Race>(executor, deadline, std::move(handler))->StartWith(endpoints);
}

void AsyncLookupAndRace(const asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
                        Families families, std::chrono::steady_clock::time_point deadline, RaceHandler handler) {
  std::make_shared<Race>(executor, deadline, std::move(handler))->StartLookup(host, port, families);
}

}  // namespace platform
