#include "platform/name_lookup.h"

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  LookupResult result;
};

LookupResult ResolveNow(const std::string& host, std::uint16_t port) {
  LookupResult out;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) {
    out.err = Error::New("lookup " + host + ": " + ec.message());
    return out;
  }
  for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
  if (out.endpoints.empty()) out.err = Error::New("lookup " + host + ": no addresses");
  return out;
}

}  // namespace

LookupResult LookupHost(const std::string& host, std::uint16_t port,
                        std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    LookupResult out;
    out.endpoints.emplace_back(literal, port);
    return out;
  }

  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host, port] {
    LookupResult result = ResolveNow(host, port);
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->finished = true;
    pending->done.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; })) {
    LookupResult out;
    out.err = Error::New("lookup " + host + ": timed out");
    return out;
  }
  return std::move(pending->result);
}

}  // namespace platform
