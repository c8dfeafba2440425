#pragma once

// An IP socket address (IPv4 or IPv6) for the test peers' own sockets, in
// the one place that knows the sockaddr layouts.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace testsupport {

class SocketAddress {
 public:
  // address: an IP literal ("127.0.0.1", "::1"). Throws std::runtime_error
  // for anything else.
  SocketAddress(const std::string& address, std::uint16_t port);

  int Family() const { return storage_.ss_family; }
  std::uint16_t Port() const;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t Length() const { return length_; }

  // Replaces the address with the one the socket is bound to (getsockname);
  // false when that fails.
  bool ReadBound(int fd);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace testsupport
