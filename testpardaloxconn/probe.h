#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/request_agent.h"
#include "testpardaloxconn/pinned_dialer.h"

namespace pardalox {

inline constexpr int maxTries = 3;
inline constexpr unsigned retryDelaySeconds = 2;

// With no attempt at all the probe could only report success for a request it
// never sent.
static_assert(maxTries >= 1, "the probe must make at least one attempt");

// How the pause between attempts is slept, in whole seconds.
using Sleeper = std::function<void(unsigned seconds)>;

// A fresh request agent whose every TLS connection goes through the pinned
// dialer (with the TLS library's own CA verification off), with an empty
// cookie jar that applies the Public Suffix List and no proxy. The pins must
// outlive the agent.
std::unique_ptr<platform::RequestAgent> NewWithCertPinning(std::span<const Fingerprint> pins);

// The request the tool makes of the Pardalox service.
struct GetRequest_t {
  std::string Uri;
  std::uint8_t numTries = 0;  // the attempt under way, then the last one made

  // Fetches Uri with up to maxTries attempts, pausing retryDelaySeconds after
  // each attempt that got no response. Returns the body on status 200, and
  // otherwise the error of the outcome: errCertMismatch itself when the last
  // attempt failed the pin check. Each pause goes through sleep, which a
  // test may replace to see the pauses asked for.
  std::pair<std::string, platform::Error> GetRequest(const Sleeper& sleep = platform::SleepSeconds);
};

}  // namespace pardalox
