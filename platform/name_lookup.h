#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class Family { Ipv6, Ipv4 };

// Which families a lookup asks for: both for "tcp", one for "tcp6" or "tcp4".
struct Families {
  bool ipv6 = true;
  bool ipv4 = true;
};

// The system resolver's answer for one family: its addresses, or the error
// it returned. An empty answer without an error does not occur: a name with no
// address of this family is host_not_found.
struct FamilyAnswer {
  Family family = Family::Ipv6;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code error;
};

// Called once per family asked, on the thread of that family's lookup.
// It must not block: it only hands the answer over (for example by posting it
// to an executor).
using FamilyAnswerHandler = std::function<void(FamilyAnswer)>;

// The families being looked up for one caller. Destroying it (or calling
// Cancel) ends the caller's interest: once Cancel has returned the handler is
// never called again, and the handler, with all it holds, is released.
class PendingLookups {
 public:
  PendingLookups() = default;
  PendingLookups(const PendingLookups&) = delete;
  PendingLookups& operator=(const PendingLookups&) = delete;
  PendingLookups(PendingLookups&&) noexcept = default;
  PendingLookups& operator=(PendingLookups&&) noexcept;
  ~PendingLookups() { Cancel(); }

  void Cancel();

  // The families whose answers will come: those wanted that the machine has.
  Families Asked() const { return asked_; }

  struct Subscription;

 private:
  friend PendingLookups StartFamilyLookups(const std::string&, std::uint16_t, Families, FamilyAnswerHandler);
  Families asked_{.ipv6 = false, .ipv4 = false};
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

// Resolves host (a name, not an IP literal) through the system resolver, one
// lookup per family wanted, as getaddrinfo's AI_ADDRCONFIG narrows them for an
// unspecified family (a family the machine has no address of, loopback aside,
// is not asked, unless it has none of either), each on a thread of its own: getaddrinfo with
// that one family, so that one family's lost answer never delays the other's.
// The system call cannot be cancelled: its thread is detached and owns its
// state jointly with the callers, so whichever finishes last frees it, and a
// call that never returns holds nothing of the caller's and does not keep the
// process from exiting. A lookup of the same host and family that is still
// running is joined rather than started again, so blocked calls do not pile
// up across attempts.
PendingLookups StartFamilyLookups(const std::string& host, std::uint16_t port, Families wanted,
                                  FamilyAnswerHandler handler);

// Lookups of this process whose system call has not returned yet.
int RunningLookups();

}  // namespace platform
