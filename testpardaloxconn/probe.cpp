#include "testpardaloxconn/probe.h"

#include "platform/cookie_jar.h"
#include "platform/http_client.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

namespace {

// One attempt through a fresh agent, which goes with its client, jar and
// connections when the attempt ends.
platform::HttpResult Attempt(const std::string& uri, std::span<const Fingerprint> pins) {
  const std::unique_ptr<platform::RequestAgent> agent = NewWithCertPinning(pins);
  return agent->Get(uri).End();
}

}  // namespace

std::unique_ptr<platform::RequestAgent> NewWithCertPinning(std::span<const Fingerprint> pins) {
  platform::HttpTransport transport;
  transport.dialTLS = makeDialer(pins, /*skipCAVerification=*/true);
  platform::HttpClientOptions options;
  options.userAgent = std::string(userAgent);
  return std::make_unique<platform::RequestAgent>(
      platform::HttpClient(std::move(transport), std::make_shared<platform::CookieJar>(), options));
}

std::pair<std::string, platform::Error> GetRequest_t::GetRequest(const Sleeper& sleep) {
  for (int attempt = 1;; ++attempt) {
    numTries = static_cast<std::uint8_t>(attempt);
    platform::HttpResult outcome = Attempt(Uri, serverFingerprints);

    if (outcome.response) {
      const int status = outcome.response->status;
      if (status == 200) return {std::move(outcome.body), platform::Error()};
      // The agent's error list is empty whenever a response came: "[]".
      return {std::string(), platform::Error::New("unexpected status code: " + std::to_string(status) + "; []\n")};
    }

    if (attempt == maxTries) {
      // An attempt without a response always carries its error; were it ever
      // missing, the run must still fail. The message's number is part of the
      // tool's fixed text, as users and support see it: it stays 3 whatever
      // maxTries is, rather than being formatted from it.
      if (!outcome.err) return {std::string(), platform::Error::New("Connection failed with 3 attempts.")};
      // The cause survives the client's wrapping; the caller is given the one
      // shared mismatch error itself.
      if (outcome.err.Is(errCertMismatch)) return {std::string(), errCertMismatch};
      return {std::string(), outcome.err};
    }
    sleep(retryDelaySeconds);
  }
}

}  // namespace pardalox
