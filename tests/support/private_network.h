#pragma once

// A network and mount namespace of the calling thread's own, for tests of the
// system resolver: only loopback, which is up, and the files given bound over
// /etc/resolv.conf and /etc/hosts. Sockets the thread opens afterwards, and
// processes it starts, live in it; a DNS peer on 127.0.0.1:53 there is the
// only name server they know. Needs root.

#include <string>

namespace testsupport {

// Moves the calling thread, and every thread and process it starts from
// then on, into a network namespace of its own with loopback up: called
// first thing, it gives a whole test program a loopback that no other test
// program shares, so that programs listening on the same fixed port can run
// at once. Needs root; throws std::runtime_error when a step fails.
void EnterOwnLoopback();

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
