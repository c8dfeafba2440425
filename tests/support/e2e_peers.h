#pragma once

// The peers of one end-to-end row: the server on 127.0.0.1:port that the row
// names, and for the race build the peers on the addresses its name resolves
// to. They start when made and stop with Stop() or when destroyed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/black_hole.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/tls_test_server.h"

namespace testsupport::e2e {

class Peer {
 public:
  Peer(Server server, std::uint16_t port, const std::filesystem::path& scratch, const std::vector<RaceAddress>& race);

  void Stop();

  // TCP connections the peers accepted, and requests they read in full;
  // nothing when the row's peer does not count them.
  std::optional<int> Accepted() const;
  std::optional<int> Requests() const;

 private:
  std::unique_ptr<TlsTestServer> tls_;
  std::unique_ptr<RawTlsPeer> raw_;
  std::unique_ptr<BackgroundProcess> outside_;
  std::vector<std::unique_ptr<TlsTestServer>> race_;
  std::vector<std::unique_ptr<BlackHole>> holes_;
};

}  // namespace testsupport::e2e
