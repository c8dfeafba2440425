/*
 * Occupies a port by never accepting: the constructor listens with a backlog of zero and connects
 * to itself until one attempt stays pending. The connections that got through are kept in
 * fillers_, since closing them is left to the destructor and the queue must stay full until then.
 * PendingConnects keeps no count of its own but reads the kernel's socket tables, so it needs
 * Linux's /proc.
 */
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

#include "tests/support/socket_address.h"

namespace testsupport {

namespace {

// Starts a connect and waits up to timeoutMs for it; the socket when it
// connected, -1 (and nothing left open) when it did not.
int ConnectWithin(const SocketAddress& to, int timeoutMs) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait.
  const int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("black hole: socket failed");
  if (connect(fd, to.Get(), to.Length()) == 0) return fd;
  if (errno != EINPROGRESS) {
    close(fd);
    throw std::runtime_error(std::string("black hole: connect failed: ") + std::strerror(errno));
  }
  pollfd p{fd, POLLOUT, 0};
  // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells the
  // two apart.
  if (poll(&p, 1, timeoutMs) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) return fd;
  }
  // Closing also ends an attempt still under way, so the constructor's last probe does not show up
  // in PendingConnects.
  close(fd);
  return -1;
}

}  // namespace

BlackHole::BlackHole(const std::string& address, std::uint16_t port) {
  SocketAddress at(address, port);
  listener_ = socket(at.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // The order matters: with port 0 the kernel picks the port during bind, and the address in at is
  // used afterwards for port_ and for the connects.
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener_, at.Get(), at.Length()) != 0 || !at.ReadBound(listener_) || listen(listener_, 0) != 0) {
    // Copied first because close may change errno.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("black hole: cannot listen on " + address + " port " + std::to_string(port) + ": " + why);
  }
  port_ = at.Port();
  // Connections that are never accepted fill the backlog; the first connect
  // that stays pending shows it is full.
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectWithin(at, 300);
    if (fd < 0) return;
    fillers_.push_back(fd);
  }
  // A constructor that throws gets no destructor call, so the sockets are closed here.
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
  // The tables show ports as four upper-case hex digits, so port 8080 is looked for as ":1F90".
  std::snprintf(portHex, sizeof portHex, ":%04X", static_cast<unsigned>(port_));
  int pending = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened, as on a system without IPv6, gives no lines and adds nothing.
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
