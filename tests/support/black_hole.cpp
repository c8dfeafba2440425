#include "tests/support/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/socket_address.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// However loaded the machine, a loopback handshake is done by then.
constexpr auto kSetUpLimit = 30s;
// How long the probe must stay pending.
constexpr auto kProbeTime = 200ms;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("black hole: " + what + ": " + std::strerror(errno));
}

// Starts a non-blocking connect; the socket.
int StartConnect(const SocketAddress& to) {
  const int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  if (connect(fd, to.Get(), to.Length()) != 0 && errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    errno = error;
    Fail("connect");
  }
  return fd;
}

// Whether the connect on fd has completed, waiting up to timeoutMs.
bool Connected(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    errno = error;
    Fail("a connect to the listener failed");
  }
  return true;
}

// The kernel's own answer to whether the listener drops every connection
// request: its accept queue holds more than its backlog (Linux reports both
// for a listening socket in TCP_INFO, and drops each SYN while it is so).
// Nothing ever accepts, so once full it stays full.
bool AcceptQueueFull(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) Fail("TCP_INFO of the listener");
  return info.tcpi_unacked > info.tcpi_sacked;
}

}  // namespace

BlackHole::BlackHole(const std::string& address, std::uint16_t port) {
  SocketAddress at(address, port);
  listener_ = socket(at.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener_, at.Get(), at.Length()) != 0 || !at.ReadBound(listener_) || listen(listener_, 0) != 0) {
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("black hole: cannot listen on " + address + " port " + std::to_string(port) + ": " + why);
  }
  port_ = at.Port();
  try {
    Fill(at, address + " port " + std::to_string(port_));
  } catch (...) {
    for (int fd : fillers_) close(fd);
    close(listener_);
    throw;
  }
}

void BlackHole::Fill(const SocketAddress& at, const std::string& where) {
  const auto deadline = Clock::now() + kSetUpLimit;
  // Connections that are never accepted fill the accept queue. Each filler
  // is waited for until it connects or the queue is full: on a loaded
  // machine a handshake may take long, and a slow one is no dropped one.
  while (!AcceptQueueFull(listener_)) {
    const int fd = StartConnect(at);
    fillers_.push_back(fd);
    bool connected = false;
    while (!(connected = Connected(fd, 10)) && !AcceptQueueFull(listener_)) {
      if (Clock::now() > deadline) throw std::runtime_error("black hole: " + where + " never filled its backlog");
    }
    // One still pending once the queue is full stays so: it goes, so that
    // PendingConnects counts the test's own connects only.
    if (!connected) {
      close(fd);
      fillers_.pop_back();
    }
  }
  // The proof, before any test's timed part: a probe connect that does not
  // complete. Closed again, so that PendingConnects counts the test's own.
  const int probe = StartConnect(at);
  const bool completed = Connected(probe, static_cast<int>(std::chrono::milliseconds(kProbeTime).count()));
  close(probe);
  if (completed) throw std::runtime_error("black hole: a probe connect to " + where + " completed");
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
