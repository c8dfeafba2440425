#pragma once

// A black hole on loopback: a listening socket whose accept backlog is full,
// so the kernel silently drops every further connection request. A connect to
// it stays pending until the client gives up, as with an address whose route
// drops packets. It is black when made: the kernel reports the accept queue
// full, and a probe connect did not complete.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/socket_address.h"

namespace testsupport {

class BlackHole {
 public:
  // Listens on address (a loopback IP literal) and port (0: ephemeral), then
  // fills the backlog and proves it full, however long a loaded machine
  // takes for that (up to 30 s). Throws std::runtime_error when it cannot.
  explicit BlackHole(const std::string& address, std::uint16_t port = 0);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::uint16_t Port() const { return port_; }

  // Sockets on this machine still trying to connect to the black hole (TCP
  // state SYN-SENT), from /proc/net/tcp and /proc/net/tcp6.
  int PendingConnects() const;

 private:
  void Fill(const SocketAddress& at, const std::string& where);

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::vector<int> fillers_;
};

}  // namespace testsupport
