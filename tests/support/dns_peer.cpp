/*
 * Runs a small DNS responder on a thread of its own. The constructor binds the socket, queues the
 * first receive and only then starts the thread; from there each datagram goes from Receive to
 * Reply, which parses it, picks the rule for its type, and sends the answer at once or from a
 * timer. The handlers all run on that one thread, so the buffer and the sender's endpoint need no
 * lock. Only the query counters are atomic, because Queries reads them from other threads.
 */
#include "tests/support/dns_peer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The parts of a query the peer looks at (RFC 1035 section 4.1).
struct Question {
  std::string name;  // lower case, without the final dot
  std::uint16_t qtype = 0;
  std::size_t end = 0;  // offset just past the question
};

// Gives nothing for a datagram shorter than the 12-byte header or one whose question count is not
// exactly 1.
std::optional<Question> ParseQuestion(const std::vector<unsigned char>& q) {
  if (q.size() < 12 || ((q[4] << 8) | q[5]) != 1) return std::nullopt;
  Question out;
  std::size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    const std::size_t length = q[i];
    // The limit of 63 also rejects compression pointers, whose first byte is at least 0xc0. The
    // second test keeps the next length byte inside the datagram.
    if (length > 63 || i + 1 + length >= q.size()) return std::nullopt;
    if (!out.name.empty()) out.name += '.';
    for (std::size_t j = 0; j < length; ++j) {
      out.name += static_cast<char>(std::tolower(q[i + 1 + j]));
    }
    i += 1 + length;
  }
  // Five bytes must remain: the closing zero, the type and the class. For "a.test" the labels take
  // 7 bytes, so i is 19, the type is at 20 and end is 24.
  if (i + 5 > q.size()) return std::nullopt;
  out.qtype = static_cast<std::uint16_t>((q[i + 1] << 8) | q[i + 2]);
  out.end = i + 5;
  return out;
}

// Byte by byte: g++ 12 at -O3 misreads a vector's range insert here
// (-Wstringop-overflow).
void Append(std::vector<unsigned char>& out, const unsigned char* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(from[i]);
}

void Put16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

}  // namespace

// The name must be given in lower case without a final dot, since it is compared with the parsed
// form.
DnsPeer::DnsPeer(std::string name, DnsReply a, DnsReply aaaa, const std::string& address, std::uint16_t port)
    : name_(std::move(name)), a_(std::move(a)), aaaa_(std::move(aaaa)), socket_(ioc_), buffer_(1500) {
  boost::system::error_code ec;
  const udp::endpoint at(asio::ip::make_address(address), port);
  socket_.open(at.protocol(), ec);
  if (!ec) socket_.bind(at, ec);
  if (ec) throw std::runtime_error("dns peer: cannot listen on " + address + ": " + ec.message());
  // Queued before the thread starts, because run() returns at once when the context has no work.
  Receive();
  thread_ = std::thread([this] { ioc_.run(); });
}

// Stopping abandons answers still waiting on a timer; the join then ensures that no handler uses
// the members while they are destroyed.
DnsPeer::~DnsPeer() {
  ioc_.stop();
  thread_.join();
}

int DnsPeer::Queries(std::uint16_t qtype) const {
  return qtype == kA ? aQueries_.load() : qtype == kAaaa ? aaaaQueries_.load() : 0;
}

void DnsPeer::Receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
    if (ec) return;
    std::vector<unsigned char> query;
    Append(query, buffer_.data(), n);
    Reply(query, from_);
    // Queued after Reply, so the next datagram cannot overwrite the buffer or the endpoint while
    // they are in use.
    Receive();
  });
}

void DnsPeer::Reply(const std::vector<unsigned char>& query, const udp::endpoint& from) {
  const std::optional<Question> question = ParseQuestion(query);
  if (!question) return;
  const bool ours = question->name == name_;
  const DnsReply* rule = nullptr;
  if (ours && question->qtype == kA) {
    ++aQueries_;
    rule = &a_;
  } else if (ours && question->qtype == kAaaa) {
    ++aaaaQueries_;
    rule = &aaaa_;
  }
  // The query has been counted by now, so a test can tell a dropped query from one that never
  // came.
  if (rule != nullptr && rule->kind == DnsReply::Kind::Lost) return;

  unsigned rcode = ours ? 0 : 3;
  if (rule != nullptr && rule->kind == DnsReply::Kind::NoSuchName) rcode = 3;
  std::vector<std::vector<unsigned char>> records;
  if (rule != nullptr && rule->kind == DnsReply::Kind::Addresses) {
    for (const std::string& text : rule->addresses) {
      const asio::ip::address address = asio::ip::make_address(text);
      std::vector<unsigned char> rdata;
      if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        Append(rdata, bytes.data(), bytes.size());
      } else {
        const auto bytes = address.to_v6().to_bytes();
        Append(rdata, bytes.data(), bytes.size());
      }
      records.push_back(std::move(rdata));
    }
  }

  // The header: the query's id, a response (QR), authoritative (AA), its
  // recursion-desired bit echoed, recursion available (RA), and the code.
  auto answer = std::make_shared<std::vector<unsigned char>>();
  Append(*answer, query.data(), 2);
  answer->push_back(static_cast<unsigned char>(0x84 | (query[2] & 0x01)));
  answer->push_back(static_cast<unsigned char>(0x80 | rcode));
  Put16(*answer, 1);
  Put16(*answer, static_cast<unsigned>(records.size()));
  Put16(*answer, 0);
  Put16(*answer, 0);
  // Copies the question as it was received, with the client's own letter case, and leaves out
  // whatever follows it, such as an EDNS record.
  Append(*answer, query.data() + 12, question->end - 12);
  for (const std::vector<unsigned char>& rdata : records) {
    // A pointer is 0xc000 plus an offset, here 12, where the question's name starts.
    Put16(*answer, 0xc00c);  // the name, by pointer to the question's
    Put16(*answer, question->qtype);
    Put16(*answer, 1);  // IN
    // The TTL has 32 bits: this is its upper half.
    Put16(*answer, 0);
    Put16(*answer, 60);  // TTL
    Put16(*answer, static_cast<unsigned>(rdata.size()));
    Append(*answer, rdata.data(), rdata.size());
  }

  // Holds the answer and the endpoint by copy, because a delayed send runs after Reply has
  // returned and from_ may name another sender.
  auto send = [this, answer, from] {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(*answer), from, 0, ignored);
  };
  if (rule == nullptr || rule->delay.count() == 0) {
    send();
    return;
  }
  // The handler owns the timer and so keeps it alive. The thread stays free meanwhile: a delayed A
  // answer does not hold up the AAAA answer.
  auto timer = std::make_shared<asio::steady_timer>(ioc_, rule->delay);
  timer->async_wait([timer, send](const boost::system::error_code& ec) {
    if (!ec) send();
  });
}

}  // namespace testsupport
