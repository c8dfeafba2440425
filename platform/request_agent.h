#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

namespace platform {

// A request agent: an HTTP client plus the state of the one request it is
// about to send. Prepare a request, then End sends it.
class RequestAgent {
 public:
  explicit RequestAgent(HttpClient client) : client_(std::move(client)) {}

  // Request state.
  std::string Method;
  std::string Url;
  HeaderList Header;                // headers set by the caller
  std::string BodyType = "json";    // decides the Content-Type header
  std::vector<Error> Errors;        // errors of the last End
  bool Retry = false;               // the agent never repeats a request by itself

  // Empties the request state: headers, errors, body type back to "json".
  void ClearRequest();

  // Prepares a plain GET for url on a cleared request state.
  RequestAgent& Get(const std::string& url);

  struct Outcome {
    std::optional<HttpResponse> response;
    std::string body;
    std::vector<Error> errors;  // empty on a response; one error without
  };

  // Sends the prepared request, following redirects, and reads the whole
  // response. The request carries the Content-Type of its body type and no body.
  Outcome End();

 private:
  HttpClient client_;
};

}  // namespace platform
