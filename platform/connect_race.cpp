#include "platform/connect_race.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::vector<tcp::endpoint> RaceOrder(const std::vector<tcp::endpoint>& resolved) {
  if (resolved.empty()) return {};
  const bool firstIsV6 = resolved.front().address().is_v6();
  std::vector<tcp::endpoint> same;
  std::vector<tcp::endpoint> other;
  for (const tcp::endpoint& e : resolved) (e.address().is_v6() == firstIsV6 ? same : other).push_back(e);
  std::vector<tcp::endpoint> order;
  order.reserve(resolved.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

namespace {

// One race. Its handlers hold it alive until the last of them has run, so it
// outlives every socket and timer operation it started.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
       std::chrono::steady_clock::time_point deadline, RaceHandler handler, std::chrono::milliseconds attemptDelay)
      : executor_(executor),
        endpoints_(std::move(endpoints)),
        handler_(std::move(handler)),
        attemptDelay_(attemptDelay),
        deadline_(executor, deadline),
        nextAttempt_(executor) {
    // Attempts are addressed by index from their handlers; no reallocation.
    attempts_.reserve(endpoints_.size());
  }

  void Start() {
    if (endpoints_.empty()) {
      finished_ = true;
      asio::post(executor_, [self = shared_from_this()] {
        self->handler_(asio::error::host_not_found, tcp::socket(self->executor_));
      });
      return;
    }
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->OnDeadline();
    });
    StartNext();
  }

 private:
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    error_code error;
    bool pending = true;
  };

  void StartNext() {
    if (attempts_.size() == endpoints_.size()) return;
    const std::size_t i = attempts_.size();
    Attempt& attempt = attempts_.emplace_back(executor_);
    ++pending_;
    error_code ec;
    attempt.socket.open(endpoints_[i].protocol(), ec);
    if (ec) {
      // A family this machine cannot use fails like a refused connection.
      asio::post(executor_, [self = shared_from_this(), i, ec] { self->OnConnect(i, ec); });
      return;
    }
    attempt.socket.async_connect(endpoints_[i],
                                 [self = shared_from_this(), i](const error_code& e) { self->OnConnect(i, e); });
    // A timer whose wait has already completed cannot be cancelled, so each
    // wait carries the generation it was armed for and a stale one does nothing.
    const unsigned generation = ++generation_;
    nextAttempt_.expires_after(attemptDelay_);
    nextAttempt_.async_wait([self = shared_from_this(), generation](const error_code& e) {
      if (!e && !self->finished_ && generation == self->generation_) self->StartNext();
    });
  }

  void OnConnect(std::size_t i, const error_code& ec) {
    Attempt& attempt = attempts_[i];
    attempt.pending = false;
    --pending_;
    if (finished_) return;  // Finish has closed this socket already.
    if (!ec) {
      Finish(i);
      return;
    }
    attempt.error = ec;
    error_code ignored;
    attempt.socket.close(ignored);
    if (attempts_.size() < endpoints_.size()) {
      StartNext();
    } else if (pending_ == 0) {
      Finish(kNoWinner);
    }
  }

  void OnDeadline() {
    if (finished_) return;
    for (Attempt& attempt : attempts_) {
      if (attempt.pending) attempt.error = boost::beast::error::timeout;
    }
    Finish(kNoWinner);
  }

  void Finish(std::size_t winner) {
    finished_ = true;
    deadline_.cancel();
    nextAttempt_.cancel();
    for (std::size_t j = 0; j < attempts_.size(); ++j) {
      error_code ignored;
      if (j != winner) attempts_[j].socket.close(ignored);
    }
    if (winner == kNoWinner) {
      handler_(attempts_.front().error, tcp::socket(executor_));
    } else {
      handler_(error_code(), std::move(attempts_[winner].socket));
    }
  }

  static constexpr std::size_t kNoWinner = static_cast<std::size_t>(-1);

  asio::any_io_executor executor_;
  std::vector<tcp::endpoint> endpoints_;
  RaceHandler handler_;
  std::chrono::milliseconds attemptDelay_;
  asio::steady_timer deadline_;
  asio::steady_timer nextAttempt_;
  std::vector<Attempt> attempts_;
  std::size_t pending_ = 0;
  unsigned generation_ = 0;
  bool finished_ = false;
};

}  // namespace

void AsyncRaceConnect(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
                      std::chrono::steady_clock::time_point deadline, RaceHandler handler,
                      std::chrono::milliseconds attemptDelay) {
  std::make_shared<Race>(executor, std::move(endpoints), deadline, std::move(handler), attemptDelay)->Start();
}

}  // namespace platform
