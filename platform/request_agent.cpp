/*
 * Chains Get into End through the stored request_.
 */
#include "platform/request_agent.h"

namespace platform {

RequestAgent& RequestAgent::Get(std::string url) {
  // Assigning a whole new HttpRequest drops whatever an earlier Get left.
  request_ = HttpRequest{.method = "GET", .url = std::move(url), .headers = {{"Content-Type", "application/json"}}};
  return *this;
}

HttpResult RequestAgent::End() { return client_.Do(request_); }

}  // namespace platform
