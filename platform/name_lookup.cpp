#include "platform/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/hosts_file.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Trivially destructible: a lookup thread may still update it while the
// process exits.
constinit std::atomic<int> runningLookups{0};

tcp ProtocolOf(Family family) { return family == Family::Ipv6 ? tcp::v6() : tcp::v4(); }

// What one system call asks: one family, or both at once (nothing).
using Scope = std::optional<Family>;

// One system call for one host, scope and flags, shared by every caller that
// asks while it runs. Its thread and its callers own it jointly.
struct Flight {
  Flight(std::string h, Scope s, bool a) : host(std::move(h)), scope(s), addressConfigured(a) {}
  const std::string host;
  const Scope scope;
  const bool addressConfigured;

  std::mutex mutex;
  bool finished = false;                               // under mutex
  std::vector<PendingLookups::Subscription*> waiting;  // under mutex
};

// What the system call returned: the addresses, each once, in its order.
struct SystemAnswer {
  std::vector<tcp::endpoint> endpoints;
  error_code error;
};

}  // namespace

struct PendingLookups::Subscription {
  std::shared_ptr<Flight> flight;
  std::uint16_t port = 0;
  PerFamily<bool> wanted;  // the families of the flight that this caller asked
  FamilyAnswerHandler handler;
};

namespace {

SystemAnswer SystemLookup(const Flight& flight) noexcept {
  SystemAnswer answer;
  try {
    asio::io_context ioc(1);
    tcp::resolver resolver(ioc);
    auto flags = tcp::resolver::numeric_service;
    if (flight.addressConfigured) flags |= tcp::resolver::address_configured;
    const auto results = flight.scope
                             ? resolver.resolve(ProtocolOf(*flight.scope), flight.host, "0", flags, answer.error)
                             : resolver.resolve(flight.host, "0", flags, answer.error);
    if (answer.error) return answer;
    for (const auto& entry : results) {
      // The same address can come twice (a hosts file may list it twice).
      if (std::find(answer.endpoints.begin(), answer.endpoints.end(), entry.endpoint()) == answer.endpoints.end()) {
        answer.endpoints.push_back(entry.endpoint());
      }
    }
  } catch (const std::bad_alloc&) {
    answer = {{}, make_error_code(boost::system::errc::not_enough_memory)};
  } catch (const boost::system::system_error& e) {
    answer = {{}, e.code()};
  }
  return answer;
}

// One family's share of what the system call returned.
FamilyAnswer ShareOf(Family family, const SystemAnswer& all, std::uint16_t port) {
  FamilyAnswer mine{family, {}, all.error};
  if (all.error) return mine;
  for (const tcp::endpoint& e : all.endpoints) {
    if (FamilyOf(e) == family) mine.endpoints.emplace_back(e.address(), port);
  }
  if (mine.endpoints.empty()) mine.error = asio::error::host_not_found;
  return mine;
}

// Hands every family a subscriber wants its share: IPv6's first.
void Deliver(const PendingLookups::Subscription& s, const SystemAnswer& all) noexcept {
  for (const Family family : kFamilies) {
    if (!s.wanted[family]) continue;
    try {
      s.handler(ShareOf(family, all, s.port));
    } catch (...) {
      // The handler's own failure (it could not hand the answer over) loses
      // this answer only; the caller's time limit ends its wait.
    }
  }
}

void RunFlight(const std::shared_ptr<Flight>& flight) noexcept {
  const SystemAnswer answer = SystemLookup(*flight);
  --runningLookups;
  std::lock_guard lock(flight->mutex);
  flight->finished = true;
  for (const PendingLookups::Subscription* s : flight->waiting) Deliver(*s, answer);
  flight->waiting.clear();
}

error_code ThreadStartError(const std::system_error& e) {
  // std::thread reports its errors in the generic category; Boost's error
  // code carries them with their text.
  return error_code(e.code().value(), boost::system::generic_category());
}

// The flights still running, by host, scope and flags. Only callers touch
// it, never a lookup thread, so it may be destroyed at exit while a system
// call is still blocked.
class Flights {
 public:
  // The flight subscriber joins, and the error of a thread that could not be
  // started for it (the flight is then finished, with no one waiting).
  std::pair<std::shared_ptr<Flight>, error_code> Join(const std::string& host, Scope scope, bool addressConfigured,
                                                      PendingLookups::Subscription* subscriber) {
    std::lock_guard lock(mutex_);
    std::erase_if(flights_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = flights_[Key{host, scope, addressConfigured}];
    if (std::shared_ptr<Flight> running = slot.lock()) {
      std::lock_guard flightLock(running->mutex);
      if (!running->finished) {
        running->waiting.push_back(subscriber);
        return {running, {}};
      }
    }
    auto flight = std::make_shared<Flight>(host, scope, addressConfigured);
    flight->waiting.push_back(subscriber);
    error_code started;
    ++runningLookups;
    try {
      starter_([flight] { RunFlight(flight); });
    } catch (const std::system_error& e) {
      started = ThreadStartError(e);
    } catch (const std::bad_alloc&) {
      started = make_error_code(boost::system::errc::not_enough_memory);
    }
    if (started) {
      --runningLookups;
      flight->finished = true;
      flight->waiting.clear();
      return {flight, started};
    }
    slot = flight;
    return {flight, {}};
  }

  ThreadStarter Replace(ThreadStarter starter) {
    std::lock_guard lock(mutex_);
    return std::exchange(starter_, std::move(starter));
  }

 private:
  using Key = std::tuple<std::string, Scope, bool>;
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<Flight>> flights_;
  ThreadStarter starter_ = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
};

Flights& AllFlights() {
  static Flights flights;
  return flights;
}

bool MachineHas(Family family) {
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  error_code ec;
  // With AI_ADDRCONFIG even a numeric address resolves only when the machine
  // has an address of its family other than loopback.
  resolver.resolve(ProtocolOf(family), family == Family::Ipv6 ? "::" : "0.0.0.0", "0",
                   tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::address_configured,
                   ec);
  return !ec;
}

bool HostsFileListsName(const std::string& host) {
  const std::optional<std::string> text = ReadSystemHostsFile();
  return text && HostsFileLists(*text, host);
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
    if (s->flight) {
      std::lock_guard lock(s->flight->mutex);
      std::erase(s->flight->waiting, s.get());
    }
    s->handler = nullptr;
  }
  subscriptions_.clear();
}

PendingLookups StartFamilyLookups(const std::string& host, std::uint16_t port, FamilyAnswerHandler handler) {
  // The rule of AI_ADDRCONFIG for an unspecified family: a family the machine
  // has no address of (loopback aside) is not asked, unless it has none of
  // either, when both are, without the flag, which would refuse both.
  const bool hasIpv6 = MachineHas(Family::Ipv6);
  const bool hasIpv4 = MachineHas(Family::Ipv4);
  const bool addressConfigured = hasIpv6 || hasIpv4;
  PendingLookups pending;
  pending.asked_ = {.ipv6 = hasIpv6 || !addressConfigured, .ipv4 = hasIpv4 || !addressConfigured};

  // One system call for both families when the hosts file lists the name,
  // one per family otherwise.
  std::vector<std::pair<Scope, PerFamily<bool>>> calls;
  if (HostsFileListsName(host)) {
    calls.emplace_back(std::nullopt, pending.asked_);
  } else {
    for (const Family family : kFamilies) {
      PerFamily<bool> only;
      only[family] = true;
      if (pending.asked_[family]) calls.emplace_back(family, only);
    }
  }
  for (const auto& [scope, wanted] : calls) {
    auto subscription = std::make_shared<PendingLookups::Subscription>();
    subscription->port = port;
    subscription->wanted = wanted;
    subscription->handler = handler;
    pending.subscriptions_.push_back(subscription);
    auto [flight, notStarted] = AllFlights().Join(host, scope, addressConfigured, subscription.get());
    subscription->flight = std::move(flight);
    if (notStarted) Deliver(*subscription, SystemAnswer{{}, notStarted});
  }
  return pending;
}

int RunningLookups() { return runningLookups.load(); }

ThreadStarter ReplaceThreadStarter(ThreadStarter starter) { return AllFlights().Replace(std::move(starter)); }

}  // namespace platform
