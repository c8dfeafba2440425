#include "platform/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Trivially destructible: a lookup thread may still update it while the
// process exits.
constinit std::atomic<int> runningLookups{0};

tcp ProtocolOf(Family family) { return family == Family::Ipv6 ? tcp::v6() : tcp::v4(); }

// One system call for one host and family, shared by every caller that asks
// while it runs. Its thread and its callers own it jointly.
struct Flight {
  Flight(std::string h, Family f, bool a) : host(std::move(h)), family(f), addressConfigured(a) {}
  const std::string host;
  const Family family;
  const bool addressConfigured;

  std::mutex mutex;
  bool finished = false;                                 // under mutex
  std::vector<PendingLookups::Subscription*> waiting;  // under mutex
};

}  // namespace

struct PendingLookups::Subscription {
  std::shared_ptr<Flight> flight;
  std::uint16_t port = 0;
  FamilyAnswerHandler handler;
};

namespace {

FamilyAnswer SystemLookup(const Flight& flight) {
  FamilyAnswer answer;
  answer.family = flight.family;
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  auto flags = tcp::resolver::numeric_service;
  if (flight.addressConfigured) flags |= tcp::resolver::address_configured;
  const auto results = resolver.resolve(ProtocolOf(flight.family), flight.host, "0", flags, answer.error);
  if (answer.error) return answer;
  for (const auto& entry : results) {
    // The same address can come twice (a hosts file may list it twice).
    if (std::find(answer.endpoints.begin(), answer.endpoints.end(), entry.endpoint()) == answer.endpoints.end()) {
      answer.endpoints.push_back(entry.endpoint());
    }
  }
  if (answer.endpoints.empty()) answer.error = asio::error::host_not_found;
  return answer;
}

void RunFlight(const std::shared_ptr<Flight>& flight) {
  const FamilyAnswer answer = SystemLookup(*flight);
  --runningLookups;
  std::lock_guard lock(flight->mutex);
  flight->finished = true;
  for (PendingLookups::Subscription* s : flight->waiting) {
    FamilyAnswer mine = answer;
    for (tcp::endpoint& e : mine.endpoints) e.port(s->port);
    s->handler(std::move(mine));
  }
  flight->waiting.clear();
}

// The flights still running, by host, family and flags. Only callers touch
// it, never a lookup thread, so it may be destroyed at exit while a system
// call is still blocked.
class Flights {
 public:
  std::shared_ptr<Flight> Join(const std::string& host, Family family, bool addressConfigured,
                               PendingLookups::Subscription* subscriber) {
    std::lock_guard lock(mutex_);
    std::erase_if(flights_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = flights_[Key{host, family, addressConfigured}];
    if (std::shared_ptr<Flight> running = slot.lock()) {
      std::lock_guard flightLock(running->mutex);
      if (!running->finished) {
        running->waiting.push_back(subscriber);
        return running;
      }
    }
    auto flight = std::make_shared<Flight>(host, family, addressConfigured);
    flight->waiting.push_back(subscriber);
    slot = flight;
    ++runningLookups;
    std::thread([flight] { RunFlight(flight); }).detach();
    return flight;
  }

 private:
  using Key = std::tuple<std::string, Family, bool>;
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<Flight>> flights_;
};

Flights& AllFlights() {
  static Flights flights;
  return flights;
}

bool MachineHas(Family family) {
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  // With AI_ADDRCONFIG even a numeric address resolves only when the machine
  // has an address of its family other than loopback.
  resolver.resolve(ProtocolOf(family), family == Family::Ipv6 ? "::" : "0.0.0.0", "0",
                   tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::address_configured,
                   ec);
  return !ec;
}

}  // namespace

PendingLookups& PendingLookups::operator=(PendingLookups&& other) noexcept {
  if (this != &other) {
    Cancel();
    asked_ = other.asked_;
    subscriptions_ = std::move(other.subscriptions_);
  }
  return *this;
}

void PendingLookups::Cancel() {
  for (const std::shared_ptr<Subscription>& s : subscriptions_) {
    {
      std::lock_guard lock(s->flight->mutex);
      std::erase(s->flight->waiting, s.get());
    }
    s->handler = nullptr;
  }
  subscriptions_.clear();
}

PendingLookups StartFamilyLookups(const std::string& host, std::uint16_t port, Families wanted,
                                  FamilyAnswerHandler handler) {
  // The rule of AI_ADDRCONFIG for an unspecified family: a family the machine
  // has no address of (loopback aside) is not asked, unless it has none of
  // either, when both are, without the flag, which would refuse both.
  const bool hasIpv6 = MachineHas(Family::Ipv6);
  const bool hasIpv4 = MachineHas(Family::Ipv4);
  const bool addressConfigured = hasIpv6 || hasIpv4;
  PendingLookups pending;
  pending.asked_ = Families{.ipv6 = wanted.ipv6 && (hasIpv6 || !addressConfigured),
                            .ipv4 = wanted.ipv4 && (hasIpv4 || !addressConfigured)};
  for (const Family family : {Family::Ipv6, Family::Ipv4}) {
    if (!(family == Family::Ipv6 ? pending.asked_.ipv6 : pending.asked_.ipv4)) continue;
    auto subscription = std::make_shared<PendingLookups::Subscription>();
    subscription->port = port;
    subscription->handler = handler;
    pending.subscriptions_.push_back(subscription);
    subscription->flight = AllFlights().Join(host, family, addressConfigured, subscription.get());
  }
  return pending;
}

int RunningLookups() { return runningLookups.load(); }

}  // namespace platform
