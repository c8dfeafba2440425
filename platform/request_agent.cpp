#include "platform/request_agent.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

std::string ContentTypeFor(const std::string& bodyType) {
  if (bodyType == "json") return "application/json";
  if (bodyType == "form") return "application/x-www-form-urlencoded";
  if (bodyType == "text") return "text/plain";
  return {};
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

void RequestAgent::ClearRequest() {
  Method.clear();
  Url.clear();
  Header.clear();
  BodyType = "json";
  Errors.clear();
}

RequestAgent& RequestAgent::Get(const std::string& url) {
  ClearRequest();
  Method = "GET";
  Url = url;
  return *this;
}

RequestAgent::Outcome RequestAgent::End() {
  HttpRequest request;
  request.method = Method;
  request.url = Url;
  request.headers = Header;
  const std::string contentType = ContentTypeFor(BodyType);
  if (!contentType.empty() && !HasHeader(request.headers, "Content-Type")) {
    request.headers.emplace_back("Content-Type", contentType);
  }

  HttpResult result = client_.Do(request);
  Outcome outcome;
  if (result.err) {
    Errors.push_back(result.err);
  }
  outcome.errors = Errors;
  outcome.response = std::move(result.response);
  outcome.body = std::move(result.body);
  return outcome;
}

}  // namespace platform
