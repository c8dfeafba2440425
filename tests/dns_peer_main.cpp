// The loopback DNS peer as a program, for measurements outside the tests:
//
//   pardalox_dns_peer <name> <A> <AAAA>
//
// Each of <A> and <AAAA> is "drop" (the query is lost), "nxdomain", or a
// comma-separated list of addresses ("" for an empty answer). Serves name on
// 127.0.0.1:53, prints "ready" once it listens, and runs until SIGTERM or
// SIGINT. Meant for a private network namespace (unshare --net).

#include <csignal>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dns_peer.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

testsupport::DnsReply ReplyOf(const std::string& text) {
  if (text == "drop") return testsupport::DnsReply::Drop();
  if (text == "nxdomain") return testsupport::DnsReply::NxDomain();
  std::vector<std::string> addresses;
  std::istringstream in(text);
  for (std::string address; std::getline(in, address, ',');) {
    if (!address.empty()) addresses.push_back(address);
  }
  return testsupport::DnsReply::Answer(addresses);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <name> <drop|nxdomain|addresses> <drop|nxdomain|addresses>\n";
    return 2;
  }
  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  try {
    testsupport::DnsPeer peer(argv[1], ReplyOf(argv[2]), ReplyOf(argv[3]));
    std::cout << "ready" << std::endl;
    while (!stopRequested) {
      struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
