#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/request_agent.h"
#include "testpardaloxconn/pinned_dialer.h"

namespace pardalox {

inline constexpr int maxTries = 3;
inline constexpr unsigned retryDelaySeconds = 2;

// With no attempt at all the probe could only report success for a request it
// never sent.
static_assert(maxTries >= 1, "the probe must make at least one attempt");

// A fresh request agent whose every TLS connection goes through the pinned
// dialer (with the TLS library's own CA verification off), with an empty
// cookie jar that applies the Public Suffix List and no proxy. The pins must
// outlive the agent.
std::unique_ptr<platform::RequestAgent> NewWithCertPinning(std::span<const Fingerprint> pins);

// The request the tool makes of the Pardalox service.
struct GetRequest_t {
  std::string Uri;
  std::uint8_t numTries = 0;  // the attempt under way, then the last one made
  std::string body;           // left empty: the body is returned instead

  // Fetches Uri with up to maxTries attempts, pausing retryDelaySeconds after
  // each attempt that got no response. Returns the body on status 200, and
  // otherwise the error of the outcome: errCertMismatch itself when the last
  // attempt failed the pin check.
  std::pair<std::string, platform::Error> GetRequest();
};

}  // namespace pardalox
