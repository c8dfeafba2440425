#include "platform/connect_race.h"

#include <algorithm>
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

#include "platform/system_error_text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

Family Other(Family f) { return f == Family::Ipv6 ? Family::Ipv4 : Family::Ipv6; }

}  // namespace

std::optional<tcp::endpoint> AttemptOrder::TakeNext() {
  Family f = next_;
  if (untried_[f].empty()) f = Other(f);
  if (untried_[f].empty()) return std::nullopt;
  tcp::endpoint e = untried_[f].front();
  untried_[f].pop_front();
  next_ = Other(f);
  return e;
}

namespace {

// A family whose lookup failed for a reason other than the name having no
// address of it: a lost answer, a failing server, a thread that could not start.
bool IsHardLookupFailure(const error_code& ec) { return ec != asio::error::host_not_found; }

// One race. Its handlers hold it alive until the last of them has run, so it
// outlives every socket and timer operation it started; a lookup thread holds
// it only weakly, and only until the race ends.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline, RaceHandler handler,
       Family first)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        handler_(std::move(handler)),
        deadline_(executor, deadline),
        nextAttempt_(executor),
        resolutionDelay_(executor),
        untried_(first) {}

  // Races a fixed list of addresses.
  void StartWith(const std::vector<tcp::endpoint>& endpoints) {
    for (const tcp::endpoint& e : endpoints) untried_.Add(e);
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->ArmDeadline();
      // No address at all is a name with no address.
      if (self->untried_.Empty()) return self->Finish(std::nullopt);
      self->StartNext();
    });
  }

  // Looks host up and races what comes.
  void StartLookup(const std::string& host, std::uint16_t port) {
    asio::dispatch(strand_, [self = shared_from_this(), host, port] {
      self->ArmDeadline();
      const std::weak_ptr<Race> weak = self;
      PendingLookups lookups = StartFamilyLookups(host, port, [weak, strand = self->strand_](FamilyAnswer a) {
        // On the lookup's thread (or this one, when it could not start): hand
        // the answer to the strand. The race cancels this handler before it
        // ends, so the executor is alive here.
        asio::post(strand, [weak, a = std::move(a)]() mutable {
          if (auto race = weak.lock()) race->OnAnswer(std::move(a));
        });
      });
      for (const Family f : kFamilies) {
        if (lookups.Asked()[f]) self->lookup_[f] = Lookup::Pending;
      }
      self->lookups_ = std::move(lookups);
    });
  }

 private:
  // Where the race stands.
  enum class Phase {
    Resolving,            // no attempt yet: waiting for addresses, or for IPv6 in the resolution delay
    Attempting,           // the last attempt started is within its delay; the next address waits for it
    WaitingForAddresses,  // every known address was tried; one that comes is tried at once
    Finished,
  };

  // One family's lookup.
  enum class Lookup { NotAsked, Pending, Answered };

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

  bool AnyLookupPending() const { return lookup_.ipv6 == Lookup::Pending || lookup_.ipv4 == Lookup::Pending; }
  bool AnyAttemptPending() const {
    return std::ranges::any_of(attempts_, [](const Attempt& a) { return a.pending; });
  }

  void OnAnswer(FamilyAnswer answer) {
    const Family f = answer.family;
    if (phase_ == Phase::Finished || lookup_[f] != Lookup::Pending) return;
    lookup_[f] = Lookup::Answered;
    lookupError_[f] = answer.error;
    if (answer.hostsFile) hostsFile_ = answer.hostsFile;
    for (const tcp::endpoint& e : answer.endpoints) untried_.Add(e);
    const bool haveIpv6 = !answer.error && f == Family::Ipv6;
    switch (phase_) {
      case Phase::Resolving:
        if (haveIpv6 || (!untried_.Empty() && lookup_.ipv6 != Lookup::Pending)) {
          Begin();
        } else if (!untried_.Empty()) {
          // IPv4 came first: give IPv6 a moment, as it is preferred.
          resolutionDelay_.expires_after(kResolutionDelay);
          resolutionDelay_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
            if (!ec && self->phase_ == Phase::Resolving) self->Begin();
          }));
        } else if (!AnyLookupPending()) {
          Finish(std::nullopt);
        }
        break;
      case Phase::WaitingForAddresses:
        if (!untried_.Empty()) {
          StartNext();
        } else if (!AnyLookupPending() && !AnyAttemptPending()) {
          Finish(std::nullopt);
        }
        break;
      case Phase::Attempting:
      case Phase::Finished:
        break;
    }
  }

  void Begin() {
    resolutionDelay_.cancel();
    StartNext();
  }

  void StartNext() {
    // Whatever wait was armed for the last attempt is over: the next attempt
    // starts now, and its own wait replaces it.
    ++generation_;
    nextAttempt_.cancel();
    const std::optional<tcp::endpoint> next = untried_.TakeNext();
    if (!next) {
      phase_ = Phase::WaitingForAddresses;
      return;
    }
    phase_ = Phase::Attempting;
    const std::size_t i = attempts_.size();
    Attempt& attempt = attempts_.emplace_back(executor_, *next);
    error_code ec;
    attempt.socket.open(next->protocol(), ec);
    if (ec) {
      // A family this machine cannot use, or no socket left, fails like a
      // refused connection.
      asio::post(strand_, [self = shared_from_this(), i, ec] { self->OnConnect(i, ec); });
      return;
    }
    const auto onConnect = [self = shared_from_this(), i](const error_code& e) { self->OnConnect(i, e); };
    attempt.socket.async_connect(*next, asio::bind_executor(strand_, onConnect));
    // A timer whose wait has already completed cannot be cancelled, so each
    // wait carries the generation it was armed for and a stale one does nothing.
    nextAttempt_.expires_after(kConnectionAttemptDelay);
    nextAttempt_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), generation = generation_](const error_code& e) {
          if (!e && self->phase_ == Phase::Attempting && generation == self->generation_) self->StartNext();
        }));
  }

  void OnConnect(std::size_t i, const error_code& ec) {
    Attempt& attempt = attempts_[i];
    attempt.pending = false;
    if (phase_ == Phase::Finished) return;  // Finish has closed this socket already.
    if (!ec) return Finish(i);
    attempt.error = ec;
    error_code ignored;
    attempt.socket.close(ignored);
    if (!untried_.Empty()) {
      StartNext();
    } else if (!AnyAttemptPending() && !AnyLookupPending()) {
      Finish(std::nullopt);
    } else {
      phase_ = Phase::WaitingForAddresses;
    }
  }

  void OnDeadline() {
    if (phase_ == Phase::Finished) return;
    for (Attempt& attempt : attempts_) {
      if (attempt.pending) attempt.error = boost::beast::error::timeout;
    }
    Finish(std::nullopt);
  }

  // When no address was found: the error of a family that failed for a reason
  // other than having no address (its answer lost, and so still pending at the
  // deadline, or its server failing), IPv6's before IPv4's; a name that no
  // family has an address for only when both said so. A pending family is
  // reported as none, which the caller words as a timeout.
  error_code LookupError() const {
    for (const Family f : kFamilies) {
      if (lookup_[f] == Lookup::Pending) return {};
      if (lookupError_[f] && IsHardLookupFailure(lookupError_[f])) return lookupError_[f];
    }
    return asio::error::host_not_found;
  }

  // Ends the race, won by the attempt winner or by none.
  void Finish(std::optional<std::size_t> winner) {
    phase_ = Phase::Finished;
    lookups_.Cancel();
    deadline_.cancel();
    nextAttempt_.cancel();
    resolutionDelay_.cancel();
    for (std::size_t j = 0; j < attempts_.size(); ++j) {
      error_code ignored;
      if (j != winner) attempts_[j].socket.close(ignored);
    }
    RaceOutcome outcome{tcp::socket(executor_), {}, false, {}, hostsFile_};
    if (winner) {
      outcome.socket = std::move(attempts_[*winner].socket);
    } else if (attempts_.empty()) {
      outcome.lookupFailed = true;
      outcome.error = LookupError();
    } else {
      outcome.error = attempts_.front().error;
      for (const Attempt& attempt : attempts_) outcome.failed.push_back({attempt.endpoint, attempt.error});
    }
    // Released before the call: the handler may own what owns this race.
    RaceHandler handler = std::move(handler_);
    handler_ = nullptr;
    handler(std::move(outcome));
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  RaceHandler handler_;
  asio::steady_timer deadline_;
  asio::steady_timer nextAttempt_;
  asio::steady_timer resolutionDelay_;
  PendingLookups lookups_;
  PerFamily<Lookup> lookup_;
  PerFamily<error_code> lookupError_;  // once answered: its error, if any
  std::shared_ptr<const HostsListing> hostsFile_;
  AttemptOrder untried_;
  // Addressed by index from their handlers; a deque keeps them in place.
  std::deque<Attempt> attempts_;
  unsigned generation_ = 0;
  Phase phase_ = Phase::Resolving;
};

}  // namespace

std::string FailedAttemptsText(const RaceOutcome& outcome) {
  std::string text;
  for (const FailedAttempt& attempt : outcome.failed) {
    if (!text.empty()) text += "; ";
    const asio::ip::address& address = attempt.endpoint.address();
    text += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    text += ":" + std::to_string(attempt.endpoint.port());
    if (outcome.hostsFile && outcome.hostsFile->Lists(address)) text += " (from " + outcome.hostsFile->file + ")";
    text += ": connect: " + SystemErrorText(attempt.error);
  }
  return text;
}

void AsyncRaceConnect(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
                      std::chrono::steady_clock::time_point deadline, RaceHandler handler) {
  const Family first = endpoints.empty() ? Family::Ipv6 : FamilyOf(endpoints.front());
  std::make_shared<Race>(executor, deadline, std::move(handler), first)->StartWith(endpoints);
}

void AsyncLookupAndRace(const asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
                        std::chrono::steady_clock::time_point deadline, RaceHandler handler) {
  std::make_shared<Race>(executor, deadline, std::move(handler), Family::Ipv6)->StartLookup(host, port);
}

}  // namespace platform
