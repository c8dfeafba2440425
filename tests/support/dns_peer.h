#pragma once

// A loopback DNS server for one name, for the tests of name lookup: a UDP
// responder that answers the A and AAAA queries for the name as each row
// wants (addresses, no address, no such name, or no answer at all), so that
// the system resolver of a process inside a private network namespace meets
// the failures a real network produces.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// How the peer answers one query type for its name.
struct DnsReply {
  enum class Kind {
    Addresses,  // the addresses below (none: an empty answer, NODATA)
    Lost,       // nothing at all, as when a router drops the query
    NoSuchName  // NXDOMAIN
  };
  Kind kind = Kind::Lost;
  std::vector<std::string> addresses;  // IP literals of the query's family
  std::chrono::milliseconds delay{0};  // how long the answer is held back

  static DnsReply Answer(std::vector<std::string> addresses, std::chrono::milliseconds delay = {}) {
    return {Kind::Addresses, std::move(addresses), delay};
  }
  static DnsReply Drop() { return {Kind::Lost, {}, {}}; }
  static DnsReply NxDomain() { return {Kind::NoSuchName, {}, {}}; }
};

class DnsPeer {
 public:
  // Serves name on address:port (UDP); every other name is NXDOMAIN, every
  // other query type an empty answer. Throws std::runtime_error when it
  // cannot bind.
  DnsPeer(std::string name, DnsReply a, DnsReply aaaa, const std::string& address = "127.0.0.1",
          std::uint16_t port = 53);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  // Queries for the name received so far, by type.
  int Queries(std::uint16_t qtype) const;

  static constexpr std::uint16_t kA = 1;
  static constexpr std::uint16_t kAaaa = 28;

 private:
  void Receive();
  void Reply(const std::vector<unsigned char>& query, const boost::asio::ip::udp::endpoint& from);

  std::string name_;
  DnsReply a_;
  DnsReply aaaa_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::udp::socket socket_;
  std::vector<unsigned char> buffer_;
  boost::asio::ip::udp::endpoint from_;
  std::atomic<int> aQueries_{0};
  std::atomic<int> aaaaQueries_{0};
  std::thread thread_;
};

}  // namespace testsupport
