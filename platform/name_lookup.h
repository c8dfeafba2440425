#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct LookupResult {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  Error err;
};

// Resolves host (a name or an IP literal) and port to TCP endpoints. The
// system resolver cannot be cancelled, so the lookup runs on a thread of its
// own and the caller stops waiting at the deadline; a late answer is dropped.
LookupResult LookupHost(const std::string& host, std::uint16_t port,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace platform
