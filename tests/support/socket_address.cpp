/*
 * Turns an IP literal and a port into a socket address by trying IPv4, then IPv6, and keeps its
 * length for bind and connect. The family it stores decides later which layout Port reads.
 */
#include "tests/support/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace testsupport {

SocketAddress::SocketAddress(const std::string& address, std::uint16_t port) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length_ = sizeof(sockaddr_in);
    return;
  }
  // Clears what the IPv4 attempt may have left, as the two layouts overlap.
  storage_ = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage_);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length_ = sizeof(sockaddr_in6);
    return;
  }
  throw std::runtime_error("not an IP address: " + address);
}

std::uint16_t SocketAddress::Port() const {
  return ntohs(Family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

bool SocketAddress::ReadBound(int fd) {
  // In: the room available; out: the size of the address written. After binding to port 0, Port
  // then gives the system's choice.
  socklen_t length = sizeof storage_;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage_), &length) != 0) return false;
  length_ = length;
  return true;
}

}  // namespace testsupport
