#include "testpardaloxconn/probe.h"

#include "platform/cookie_jar.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

std::unique_ptr<platform::RequestAgent> NewWithCertPinning(std::shared_ptr<const Fingerprints> fingerprints) {
  platform::HttpTransport transport;
  transport.dialTLS = makeDialer(std::move(fingerprints), /*skipCAVerification=*/true);
  platform::HttpClientOptions options;
  options.userAgent = std::string(userAgent);
  auto agent = std::make_unique<platform::RequestAgent>(
      platform::HttpClient(std::move(transport), std::make_shared<platform::CookieJar>(), options));
  agent->BodyType = "json";
  agent->Retry = false;
  return agent;
}

std::pair<std::string, platform::Error> GetRequest_t::GetRequest() {
  // The built-in list is shared with every dialer, never copied.
  const std::shared_ptr<const Fingerprints> pins(std::shared_ptr<const Fingerprints>(), &serverFingerprints);

  for (int attempt = 1;; ++attempt) {
    numTries = static_cast<std::uint8_t>(attempt);
    {
      // The agent, with its client, jar and connections, lasts one attempt.
      const std::unique_ptr<platform::RequestAgent> agent = NewWithCertPinning(pins);
      agent->Get(Uri);
      platform::RequestAgent::Outcome outcome = agent->End();

      if (outcome.response) {
        if (outcome.response->status == 200) return {std::move(outcome.body), platform::Error()};
        std::string text = "unexpected status code: " + std::to_string(outcome.response->status) + "; [";
        for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
          if (i > 0) text += ' ';
          text += outcome.errors[i].Text();
        }
        text += "]\n";
        return {std::string(), platform::Error::New(std::move(text))};
      }

      if (attempt == maxTries) {
        if (outcome.errors.empty()) {
          return {std::string(), platform::Error::New("Connection failed with 3 attempts.")};
        }
        const platform::Error& first = outcome.errors.front();
        if (first.Text().find(errCertMismatch.Text()) != std::string::npos) return {std::string(), errCertMismatch};
        return {std::string(), first};
      }
    }
    platform::SleepSeconds(retryDelaySeconds);
  }
}

}  // namespace pardalox
