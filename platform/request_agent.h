#pragma once

#include <string>

#include "platform/http_client.h"

namespace platform {

// A request agent: an HTTP client and the one request it is about to send.
// Get prepares the request, End sends it. The agent never repeats a request by
// itself.
class RequestAgent {
 public:
  explicit RequestAgent(HttpClient client) : client_(std::move(client)) {}

  // Prepares a plain GET for url with an empty JSON body.
  RequestAgent& Get(std::string url);

  // Sends the prepared request, following redirects, and reads the whole
  // response. The request carries the Content-Type of its JSON body,
  // "application/json", though the body is empty.
  HttpResult End();

 private:
  HttpClient client_;
  HttpRequest request_;
};

}  // namespace platform
