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
#include "platform/name_lookup_testing.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Trivially destructible: a lookup thread may still update it while the
// process exits.
constinit std::atomic<int> runningLookups{0};

tcp ProtocolOf(Family family) { return family == Family::Ipv6 ? tcp::v6() : tcp::v4(); }

// What one system call asks.
enum class Scope { Both, Ipv6, Ipv4 };

Scope ScopeOf(Family family) { return family == Family::Ipv6 ? Scope::Ipv6 : Scope::Ipv4; }

struct Subscription;

// One system call for one host, scope and flags, shared by every caller that
// asks while it runs. Its thread and its callers own it jointly.
struct Flight {
  Flight(std::string h, Scope s, bool a) : host(std::move(h)), scope(s), addressConfigured(a) {}
  const std::string host;
  const Scope scope;
  const bool addressConfigured;

  std::mutex mutex;
  bool finished = false;               // under mutex
  std::vector<Subscription*> waiting;  // under mutex
};

// What the system call returned: the addresses, each once, in its order.
struct SystemAnswer {
  std::vector<tcp::endpoint> endpoints;
  error_code error;
};

// One caller's wait for one system call.
struct Subscription {
  std::shared_ptr<Flight> flight;
  std::uint16_t port = 0;
  PerFamily<bool> wanted;                         // the families of the flight that this caller asked
  std::shared_ptr<const HostsListing> hostsFile;  // with Scope::Both: what the file lists
  FamilyAnswerHandler handler;
};

}  // namespace

// One caller's lookups: the read of the hosts file, then the system calls
// that it decides on. The read's thread holds it until the read ends.
struct PendingLookups::Request {
  Request(std::string h, std::uint16_t p, PerFamily<bool> a, bool c, FamilyAnswerHandler f)
      : host(std::move(h)), port(p), asked(a), addressConfigured(c), handler(std::move(f)) {}
  const std::string host;
  const std::uint16_t port;
  const PerFamily<bool> asked;
  const bool addressConfigured;

  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  FamilyAnswerHandler handler;                               // under mutex
  std::vector<std::shared_ptr<Subscription>> subscriptions;  // under mutex
};

namespace {

using Request = PendingLookups::Request;

// One read of the hosts file for one host, shared by every caller that asks
// while it runs. Its thread and its callers own it jointly.
struct HostsRead {
  explicit HostsRead(std::string h) : host(std::move(h)) {}
  const std::string host;

  std::mutex mutex;
  bool finished = false;                          // under mutex
  std::vector<std::shared_ptr<Request>> waiting;  // under mutex

  // Whether a caller still waits for it.
  bool Wanted() {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(waiting, [](const auto& r) { return !r->cancelled.load(); });
  }
};

SystemAnswer SystemLookup(const Flight& flight) noexcept {
  SystemAnswer answer;
  try {
    asio::io_context ioc(1);
    tcp::resolver resolver(ioc);
    auto flags = tcp::resolver::numeric_service;
    if (flight.addressConfigured) flags |= tcp::resolver::address_configured;
    const auto results = flight.scope == Scope::Both
                             ? resolver.resolve(flight.host, "0", flags, answer.error)
                             : resolver.resolve(ProtocolOf(flight.scope == Scope::Ipv6 ? Family::Ipv6 : Family::Ipv4),
                                                flight.host, "0", flags, answer.error);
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
FamilyAnswer ShareOf(Family family, const SystemAnswer& all, const Subscription& s) {
  FamilyAnswer mine{family, {}, all.error, s.hostsFile};
  if (all.error) return mine;
  for (const tcp::endpoint& e : all.endpoints) {
    if (FamilyOf(e) == family) mine.endpoints.emplace_back(e.address(), s.port);
  }
  if (mine.endpoints.empty()) mine.error = asio::error::host_not_found;
  return mine;
}

// Hands every family a subscriber wants its share: IPv6's first.
void Deliver(const Subscription& s, const SystemAnswer& all) noexcept {
  for (const Family family : kFamilies) {
    if (!s.wanted[family]) continue;
    try {
      s.handler(ShareOf(family, all, s));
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
  for (const Subscription* s : flight->waiting) Deliver(*s, answer);
  flight->waiting.clear();
}

error_code ThreadStartError(const std::system_error& e) {
  // std::thread reports its errors in the generic category; Boost's error
  // code carries them with their text.
  return error_code(e.code().value(), boost::system::generic_category());
}

// The reads and flights still running. Only callers and a finished read
// touch it, never a blocked read or system call, so it may be destroyed at
// exit while one is still blocked (every caller has cancelled by then, and a
// read that ends finds no one to start calls for).
class Flights {
 public:
  // The flight subscriber joins, and the error of a thread that could not be
  // started for it (the flight is then finished, with no one waiting).
  std::pair<std::shared_ptr<Flight>, error_code> Join(const std::string& host, Scope scope, bool addressConfigured,
                                                      Subscription* subscriber) {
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
    if (const error_code notStarted = Start([flight] { RunFlight(flight); })) {
      flight->finished = true;
      flight->waiting.clear();
      return {flight, notStarted};
    }
    slot = flight;
    return {flight, {}};
  }

  // Has the read of the hosts file for request's host run for it, joining
  // one that is running; the error of a thread that could not be started.
  error_code JoinRead(const std::shared_ptr<Request>& request, std::function<void(std::shared_ptr<HostsRead>)> run) {
    std::lock_guard lock(mutex_);
    std::erase_if(reads_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = reads_[request->host];
    if (std::shared_ptr<HostsRead> running = slot.lock()) {
      std::lock_guard readLock(running->mutex);
      if (!running->finished) {
        running->waiting.push_back(request);
        return {};
      }
    }
    auto read = std::make_shared<HostsRead>(request->host);
    read->waiting.push_back(request);
    if (const error_code notStarted = Start([read, run = std::move(run)] { run(read); })) return notStarted;
    slot = read;
    return {};
  }

  ThreadStarter Replace(ThreadStarter starter) {
    std::lock_guard lock(mutex_);
    return std::exchange(starter_, std::move(starter));
  }

 private:
  // Under mutex_: runs work on a thread of its own, counted as running until
  // work says otherwise.
  error_code Start(std::function<void()> work) {
    ++runningLookups;
    error_code started;
    try {
      starter_(std::move(work));
    } catch (const std::system_error& e) {
      started = ThreadStartError(e);
    } catch (const std::bad_alloc&) {
      started = make_error_code(boost::system::errc::not_enough_memory);
    }
    if (started) --runningLookups;
    return started;
  }

  using Key = std::tuple<std::string, Scope, bool>;
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<Flight>> flights_;
  std::map<std::string, std::weak_ptr<HostsRead>> reads_;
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

// Starts the system calls of a request whose hosts file read has ended: one
// for both families when the file lists the name, one per family otherwise.
// Nothing for a request cancelled meanwhile.
void StartCalls(Request& request, const std::shared_ptr<const HostsListing>& listing) noexcept {
  std::lock_guard lock(request.mutex);
  if (request.cancelled) return;
  std::vector<std::pair<Scope, PerFamily<bool>>> calls;
  if (listing && listing->Lists()) {
    calls.emplace_back(Scope::Both, request.asked);
  } else {
    for (const Family family : kFamilies) {
      PerFamily<bool> only;
      only[family] = true;
      if (request.asked[family]) calls.emplace_back(ScopeOf(family), only);
    }
  }
  for (const auto& [scope, wanted] : calls) {
    std::shared_ptr<Subscription> subscription;
    try {
      subscription = std::make_shared<Subscription>();
      subscription->port = request.port;
      subscription->wanted = wanted;
      if (scope == Scope::Both) subscription->hostsFile = listing;
      subscription->handler = request.handler;
      request.subscriptions.push_back(subscription);
    } catch (const std::bad_alloc&) {
      // No memory for this caller's wait: its families end at its limit.
      continue;
    }
    auto [flight, notStarted] = AllFlights().Join(request.host, scope, request.addressConfigured, subscription.get());
    subscription->flight = std::move(flight);
    if (notStarted) Deliver(*subscription, SystemAnswer{{}, notStarted});
  }
}

// The thread of one hosts file read: reads while anyone waits, then starts
// the system calls of every request still waiting.
void RunRead(const std::shared_ptr<HostsRead>& read) noexcept {
  std::shared_ptr<const HostsListing> listing;
  std::vector<std::shared_ptr<Request>> waiting;
  for (;;) {
    std::optional<HostsListing> done;
    try {
      done = ReadSystemHostsFile(read->host, [&read] { return read->Wanted(); });
      if (done) listing = std::make_shared<const HostsListing>(std::move(*done));
    } catch (...) {
      // A read that could not be made (no memory) lists nothing.
      done.emplace();
    }
    std::lock_guard lock(read->mutex);
    // A caller that joined after the read gave up on its last one gets a
    // whole read of its own.
    const bool wanted = std::ranges::any_of(read->waiting, [](const auto& r) { return !r->cancelled.load(); });
    if (!done && wanted) continue;
    read->finished = true;
    waiting.swap(read->waiting);
    break;
  }
  --runningLookups;
  for (const std::shared_ptr<Request>& request : waiting) StartCalls(*request, listing);
}

}  // namespace

PendingLookups& PendingLookups::operator=(PendingLookups&& other) noexcept {
  if (this != &other) {
    Cancel();
    asked_ = other.asked_;
    request_ = std::move(other.request_);
  }
  return *this;
}

void PendingLookups::Cancel() {
  if (!request_) return;
  request_->cancelled = true;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  {
    // A read that is starting this request's calls finishes first.
    std::lock_guard lock(request_->mutex);
    subscriptions.swap(request_->subscriptions);
    request_->handler = nullptr;
  }
  for (const std::shared_ptr<Subscription>& s : subscriptions) {
    if (s->flight) {
      std::lock_guard lock(s->flight->mutex);
      std::erase(s->flight->waiting, s.get());
    }
    s->handler = nullptr;
  }
  request_.reset();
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
  pending.request_ = std::make_shared<Request>(host, port, pending.asked_, addressConfigured, std::move(handler));

  // The hosts file decides how the system is asked; it is read on a thread,
  // as a read may block.
  if (const error_code notStarted = AllFlights().JoinRead(pending.request_, RunRead)) {
    std::lock_guard lock(pending.request_->mutex);
    for (const Family family : kFamilies) {
      if (!pending.asked_[family]) continue;
      try {
        pending.request_->handler(FamilyAnswer{family, {}, notStarted, nullptr});
      } catch (...) {
        // As in Deliver: this answer is lost, and the caller's limit ends its wait.
      }
    }
  }
  return pending;
}

int RunningLookups() { return runningLookups.load(); }

ThreadStarter ReplaceThreadStarter(ThreadStarter starter) { return AllFlights().Replace(std::move(starter)); }

}  // namespace platform
