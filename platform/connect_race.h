#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <vector>

namespace platform {

// How long an attempt may stay pending before the next address is tried
// beside it (RFC 8305's Connection Attempt Delay).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// The order in which the addresses are tried: the resolver's order (which
// already ranks them by RFC 6724), with the two families interleaved, starting
// with the first address's family.
std::vector<boost::asio::ip::tcp::endpoint> RaceOrder(const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

// Called once, on the executor: the connected socket and no error, or a
// closed socket and the error of the first address.
using RaceHandler = std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::socket)>;

// Connects to one of endpoints, in the order given, as RFC 8305 races them:
// the next attempt starts when the last one started has been pending for
// attemptDelay, or at once when an attempt fails outright; earlier attempts
// keep going. The first connection made wins; every other attempt is closed,
// pending or connected. Attempts still pending at the deadline end with
// boost::beast::error::timeout. Everything runs on executor, as
// asynchronous operations; no thread of its own.
void AsyncRaceConnect(const boost::asio::any_io_executor& executor,
                      std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                      std::chrono::steady_clock::time_point deadline, RaceHandler handler,
                      std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay);

}  // namespace platform
