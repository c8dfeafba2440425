#pragma once

// A network and mount namespace of the calling thread's own, for tests of the
// system resolver: only loopback, which is up, and the files given bound over
// /etc/resolv.conf and /etc/hosts. Sockets the thread opens afterwards, and
// processes it starts, live in it; a DNS peer on 127.0.0.1:53 there is the
// only name server they know. Needs root.

#include <string>

namespace testsupport {

class PrivateNetwork {
 public:
  // Throws std::runtime_error when a step fails.
  PrivateNetwork(const std::string& resolvConf, const std::string& hosts);
  // Unbinds the files and returns the thread to the network namespace it came
  // from.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why this process cannot make one (not root), or empty.
  static std::string WhyNot();

 private:
  int originalNet_ = -1;
};

}  // namespace testsupport
