#include "tests/support/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// The address as a sockaddr of its family, with port.
socklen_t ToSockaddr(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  throw std::runtime_error("black hole: not an IP address: " + address);
}

// Starts a connect and waits up to timeoutMs for it; the socket when it
// connected, -1 (and nothing left open) when it did not.
int ConnectWithin(const sockaddr_storage& to, socklen_t length, int timeoutMs) {
  const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("black hole: socket failed");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) return fd;
  if (errno != EINPROGRESS) {
    close(fd);
    throw std::runtime_error(std::string("black hole: connect failed: ") + std::strerror(errno));
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeoutMs) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

BlackHole::BlackHole(const std::string& address, std::uint16_t port) {
  sockaddr_storage at{};
  socklen_t length = ToSockaddr(address, port, at);
  listener_ = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0 || listen(listener_, 0) != 0) {
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("black hole: cannot listen on " + address + " port " + std::to_string(port) + ": " +
                             why);
  }
  port_ = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
  // Connections that are never accepted fill the backlog; the first connect
  // that stays pending shows it is full.
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectWithin(at, length, 300);
    if (fd < 0) return;
    fillers_.push_back(fd);
  }
  for (int fd : fillers_) close(fd);
  close(listener_);
  throw std::runtime_error("black hole: the backlog of " + address + " never filled");
}

BlackHole::~BlackHole() {
  for (int fd : fillers_) close(fd);
  close(listener_);
}

int BlackHole::PendingConnects() const {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", static_cast<unsigned>(port_));
  int pending = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.ends_with(portHex) && state == "02") ++pending;
    }
  }
  return pending;
}

}  // namespace testsupport
