#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hosts_file.h"

namespace platform {

// An address family; where both are named, IPv6 comes first.
enum class Family { Ipv6, Ipv4 };
inline constexpr Family kFamilies[] = {Family::Ipv6, Family::Ipv4};

inline Family FamilyOf(const boost::asio::ip::tcp::endpoint& e) {
  return e.address().is_v6() ? Family::Ipv6 : Family::Ipv4;
}

// One value for each family.
template <typename T>
struct PerFamily {
  T ipv6{};
  T ipv4{};

  T& operator[](Family f) { return f == Family::Ipv6 ? ipv6 : ipv4; }
  const T& operator[](Family f) const { return f == Family::Ipv6 ? ipv6 : ipv4; }
};

// The system resolver's answer for one family: its addresses, in the
// resolver's order, or the error it returned. An empty answer without an
// error does not occur: a name with no address of this family is
// host_not_found.
struct FamilyAnswer {
  Family family = Family::Ipv6;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code error;
  // When the name is one that the hosts file lists, and the system was asked
  // in the way it answers from that file: what the file lists for it.
  std::shared_ptr<const HostsListing> hostsFile;
};

// Called once per family asked: on a thread of the lookup, or, when no thread
// could be started for it, on the caller's thread before StartFamilyLookups
// returns (the error is then the thread's: resource_unavailable_try_again or
// not_enough_memory). A lookup whose hosts file read has not ended, or whose
// system call has not returned, calls it for that family only later, or
// never. Where one system call answers both families, IPv6's answer is handed
// over first. It must not block: it only hands the answer over (for example
// by posting it to an executor). An exception it throws is dropped, and with
// it that answer.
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

  // The families whose answers will come: those the machine has (at least one).
  PerFamily<bool> Asked() const { return asked_; }

  struct Request;

 private:
  friend PendingLookups StartFamilyLookups(const std::string&, std::uint16_t, FamilyAnswerHandler);
  PerFamily<bool> asked_;
  std::shared_ptr<Request> request_;
};

// Resolves host (a name, not an IP literal) through the system resolver, for
// the families that getaddrinfo's AI_ADDRCONFIG keeps for an unspecified
// family (a family the machine has no address of, loopback aside, is not
// asked, unless it has none of either). Nothing of it blocks the caller: it
// runs on threads of its own, and the caller gets one answer per family.
// First one thread reads the system's hosts file (see hosts_file.h); then:
// - A name that the file lists is answered as the system answers it: one
//   getaddrinfo call for both families, which
//   the resolver answers from the hosts file alone, never asking DNS for the
//   family the file does not list. Its answer is split by family.
// - Any other name is looked up one family at a time, getaddrinfo with that
//   one family, so that one family's lost answer never delays the other's.
// A thread that cannot be started is an error for the families it would have
// answered, not for the caller. Neither the read nor the system call can be
// cancelled: their threads are detached and own their state jointly with the
// callers, so whichever finishes last frees it, and a read or call that never
// returns holds nothing of the caller's and does not keep the process from
// exiting; a read that nobody waits for any more stops at its next piece. A
// read of the hosts file for the same host, or a system call for the same
// host, families and flags, that is still running is joined rather than
// started again, so blocked reads and calls do not pile up across attempts.
PendingLookups StartFamilyLookups(const std::string& host, std::uint16_t port, FamilyAnswerHandler handler);

}  // namespace platform
