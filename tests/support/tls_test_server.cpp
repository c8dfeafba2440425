/*
 * Serves scripted HTTPS connections from one background thread. The constructor builds a TLS
 * context for each plan entry, binds the port and starts the thread; there an accept coroutine
 * numbers the connections and spawns a session for each, which closes at once or shakes hands,
 * reads requests, records them, asks the handler for a reply and sends it. Callers on other
 * threads read the records and counters under a mutex, while sockets and the acceptor belong to
 * the server thread. For that reason Stop posts the closing work to that thread before it joins
 * it.
 */
#include "tests/support/tls_test_server.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

// g++ 12 at -O2/-O3 reports -Wnull-dereference false positives inside Asio's
// own reactor code (scheduler::compensating_work_started, inlined into every
// file that includes Asio). They are silenced for the Boost headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

// How long a server that closes a connection waits for the client's
// close_notify (or TCP close) after sending its own before dropping the socket.
constexpr std::chrono::seconds kShutdownGrace{2};

// Pause after an accept error other than "stopped" (e.g. out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

[[noreturn]] void FailSsl(const std::string& what) { ThrowOpenSslError("TlsTestServer: " + what); }

// Selects "http/1.1" when the client offers it; otherwise no ALPN.
int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* /*arg*/) {
  // ALPN's wire format puts a length byte before each name: 8, then the 8 characters of http/1.1,
  // 9 bytes in all. The array is static because the pointer handed back to OpenSSL must outlive
  // this call.
  static constexpr std::array<unsigned char, 9> kHttp11{8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  if (SSL_select_next_proto(&selected, &selectedLen, kHttp11.data(), static_cast<unsigned int>(kHttp11.size()), in,
                            inLen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    *outLen = selectedLen;
    return SSL_TLSEXT_ERR_OK;
  }
  // NOACK lets the handshake go on without ALPN, where a fatal code would turn the client away.
  return SSL_TLSEXT_ERR_NOACK;
}

// Builds the server context for one chain, either a plan's default one or the one for its server
// name. The plan index serves only the error texts, so a bad third entry reads "plan[2]: ...".
std::unique_ptr<ssl::context> MakeContext(const Presented& presented, std::size_t planIndex) {
  const std::string where = "plan[" + std::to_string(planIndex) + "]: ";
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // Send the chain exactly as given: never complete it from a store.
  SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  // A context without a certificate is accepted here, since a plan that closes its connections at
  // once never uses it.
  if (presented.chain.empty()) return context;

  if (!presented.chain.front().x509) throw std::runtime_error(where + "chain[0] has no x509");
  if (!presented.leafKey) throw std::runtime_error(where + "no leafKey");
  if (SSL_CTX_use_certificate(native, presented.chain.front().x509.get()) != 1) {
    FailSsl(where + "SSL_CTX_use_certificate");
  }
  // Fails early, while the server is being built, when the key belongs to another certificate,
  // rather than later in a client's handshake.
  if (SSL_CTX_use_PrivateKey(native, presented.leafKey.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    FailSsl(where + "leafKey does not fit chain[0]");
  }
  // The leaf at index 0 is already in place. The rest goes in unsorted and unverified, so a test
  // can present a wrong order or a broken chain; add1 takes its own reference to each certificate.
  for (std::size_t i = 1; i < presented.chain.size(); ++i) {
    X509* cert = presented.chain[i].x509.get();
    if (cert == nullptr) {
      throw std::runtime_error(where + "chain[" + std::to_string(i) + "] has no x509");
    }
    if (SSL_CTX_add1_chain_cert(native, cert) != 1) {
      FailSsl(where + "SSL_CTX_add1_chain_cert chain[" + std::to_string(i) + "]");
    }
  }
  return context;
}

// The chain of a plan that hosts a name besides its default one.
struct NamedContext {
  std::string serverName;
  std::unique_ptr<ssl::context> context;
};

// The TLS library's server-name callback: a client that names the plan's
// host is handed that name's context, with its certificate and chain.
int ChooseByServerName(SSL* ssl, int* /*alert*/, void* arg) {
  const auto* named = static_cast<const NamedContext*>(arg);
  // Null when the client sent no server name; the connection then keeps the plan's default
  // context, as it does for a name that differs.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && beast::iequals(name, named->serverName)) {
    SSL_set_SSL_CTX(ssl, named->context->native_handle());
  }
  // Also returned for an unknown name, so the handshake goes on and the client judges the default
  // certificate itself.
  return SSL_TLSEXT_ERR_OK;
}

// SSL_CTX_set_tlsext_servername_callback and _arg, spelled out: the macros'
// C casts trip the warnings.
void ChooseContextByServerName(ssl::context& context, NamedContext& named) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_callback_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&ChooseByServerName));
  // OpenSSL keeps this bare address and passes it to each callback, so the NamedContext must stay
  // where it is for as long as the context is used.
  SSL_CTX_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, &named);
}

RecordedRequest ToRecorded(const http::request<http::string_body>& request, int connectionIndex) {
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  // Beast holds the version as one number, major times ten plus minor: 11 becomes "1.1".
  recorded.version = std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
  // Fields are copied one by one into a list, so a header sent twice is recorded twice.
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = request.body();
  recorded.connectionIndex = connectionIndex;
  return recorded;
}

Reply CallHandler(const Handler& handler, const RecordedRequest& request) {
  // A plan without a handler answers with the default Reply.
  if (!handler) return Reply{};
  // An exception that left the handler would end the connection without an answer. Turned into a
  // 500 with the message as its body, it shows up in the client's result.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    Reply reply;
    reply.status = 500;
    reply.body = e.what();
    return reply;
  } catch (...) {
    Reply reply;
    reply.status = 500;
    reply.body = "handler threw a non-std exception";
    return reply;
  }
}

// Builds the response to `request`; `keepOpen` tells whether the connection
// stays open for another request afterwards.
http::response<http::string_body> BuildResponse(const http::request<http::string_body>& request, Reply reply,
                                                bool& keepOpen) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(static_cast<unsigned>(reply.status));
  // Beast's reason phrase for a code it does not know is "<unknown-status>".
  if (response.result() == http::status::unknown) response.reason("Unknown");
  // The flags note which framing headers the handler set itself. Those are sent as given, even if
  // they do not match the body, and only absent ones are filled in below.
  bool hasLength = false;
  bool hasTransferEncoding = false;
  bool hasConnection = false;
  for (const auto& [name, value] : reply.headers) {
    response.insert(name, value);
    hasLength = hasLength || beast::iequals(name, "Content-Length");
    hasTransferEncoding = hasTransferEncoding || beast::iequals(name, "Transfer-Encoding");
    hasConnection = hasConnection || beast::iequals(name, "Connection");
  }
  const int status = reply.status;
  // HTTP gives 1xx, 204 and 304 responses no body, so a body in the reply is dropped and no length
  // is computed for them.
  const bool statusWithoutBody = (status >= 100 && status < 200) || status == 204 || status == 304;
  const bool sendBody = !statusWithoutBody && request.method() != http::verb::head;
  // The length is taken before the body is moved away below, and also for HEAD: a reply with a
  // body of 5 bytes then carries Content-Length: 5 and no body.
  if (!hasLength && !hasTransferEncoding && !statusWithoutBody) {
    response.content_length(reply.body.size());
  }
  if (sendBody) response.body() = std::move(reply.body);
  // Both sides must agree: the handler through keepAlive, the client through its HTTP version and
  // Connection header.
  const bool wantKeep = reply.keepAlive && request.keep_alive();
  if (!hasConnection) response.keep_alive(wantKeep);
  // Asking the response again covers a handler that set Connection itself: its "close" ends the
  // connection even when wantKeep is true.
  keepOpen = wantKeep && response.keep_alive();
  return response;
}

}  // namespace

// Ignores case and returns the first match. An absent header and one with an empty value both give
// an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (beast::iequals(headerName, name)) return value;
  }
  return {};
}

struct TlsTestServer::Impl {
  Impl(std::vector<ConnectionPlan> connectionPlan, std::uint16_t requestedPort, bool repeat,
       const std::string& address);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void Stop();

  // Everything below that is not guarded by `mutex` is touched only on the
  // server thread once the constructor has returned.
  const ConnectionPlan& PlanFor(std::size_t index) const { return plan[std::min(index, plan.size() - 1)]; }
  // Clamps like PlanFor, so that connections beyond the plan reuse its last entry: with 3 entries,
  // connection 5 gets contexts[2]. Both need a plan that is not empty.
  ssl::context& ContextFor(std::size_t index) const { return *contexts[std::min(index, contexts.size() - 1)]; }
  void Run();
  void CloseAll();
  void Record(RecordedRequest request);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(tcp::socket socket, std::size_t index);
  asio::awaitable<void> ServeHttp(TlsStream& stream, std::size_t index, const Handler& handler);
  static asio::awaitable<void> DrainUntilClosed(tcp::socket& socket);
  static asio::awaitable<void> CloseTls(TlsStream& stream);

  // Registers a connection's socket so that Stop can close it.
  class Live {
   public:
    // Stores a pointer to the socket, not the socket itself. A Live must therefore be declared
    // after the socket it registers, so that it is destroyed first and CloseAll never finds a
    // dangling entry.
    Live(Impl& impl, tcp::socket& socket) : impl_(impl), id_(impl.nextLiveId++) {
      impl_.liveSockets.emplace(id_, &socket);
    }
    ~Live() { impl_.liveSockets.erase(id_); }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    Live(Live&&) = delete;
    Live& operator=(Live&&) = delete;

   private:
    Impl& impl_;
    std::uint64_t id_;
  };

  // Declaration order matters: io is destroyed before the members above it
  // (pending coroutine frames it destroys still reach liveSockets and the plan).
  const std::vector<ConnectionPlan> plan;
  const bool repeatLast;
  // One for each plan entry, at the same index.
  std::vector<std::unique_ptr<ssl::context>> contexts;
  // Held by pointer so that growth of the vector does not move an object whose address OpenSSL has
  // been given.
  std::vector<std::unique_ptr<NamedContext>> namedContexts;  // the plans' other names
  std::uint16_t port = 0;

  std::map<std::uint64_t, tcp::socket*> liveSockets;
  std::uint64_t nextLiveId = 0;
  // Set by CloseAll; tells the coroutines that errors from now on are expected.
  bool stopping = false;

  // Guards the three members below, which the server thread writes and the callers' threads read.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  int accepted = 0;
  int handshakes = 0;

  // Makes calls of Stop from several threads take turns, so that the thread is joined only once.
  std::mutex stopMutex;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Keeps io.run() from returning when nothing is pending, for example after the plan is used up;
  // only io.stop() ends it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

TlsTestServer::Impl::Impl(std::vector<ConnectionPlan> connectionPlan, std::uint16_t requestedPort, bool repeat,
                          const std::string& address)
    : plan(std::move(connectionPlan)), repeatLast(repeat) {
  // There would be no last entry to repeat, and the clamp in PlanFor would compute size() - 1 from
  // zero.
  if (plan.empty() && repeatLast) {
    throw std::invalid_argument("testsupport: TlsTestServer: repeatLast with an empty plan");
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Done for each entry, even one that uses no TLS, because ContextFor looks contexts up by the
    // plan's index.
    contexts.push_back(MakeContext(plan[i].presented, i));
    if (!plan[i].serverName.empty()) {
      namedContexts.push_back(
          std::make_unique<NamedContext>(NamedContext{plan[i].serverName, MakeContext(plan[i].forServerName, i)}));
      ChooseContextByServerName(*contexts.back(), *namedContexts.back());
    }
  }

  const tcp::endpoint endpoint(asio::ip::make_address(address), requestedPort);
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // With a requested port of 0 the system picks one, so the real number is read back from the
    // socket.
    port = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("testsupport: TlsTestServer: cannot listen on " + address + " port " +
                             std::to_string(requestedPort) + ": " + e.what());
  }

  // An empty plan still binds once to learn a port, then closes it, which leaves a port where
  // connections are refused.
  if (plan.empty()) {
    acceptor.close();
  } else {
    // Only queues the coroutine; it first runs when the thread below calls io.run().
    asio::co_spawn(io, AcceptLoop(), asio::detached);
  }
  work.emplace(asio::make_work_guard(io));
  // Started last, when the contexts, the port and the work guard are ready, because the thread
  // uses them without a lock.
  thread = std::thread([this] { Run(); });
}

TlsTestServer::Impl::~Impl() { Stop(); }

void TlsTestServer::Impl::Run() {
  for (;;) {
    try {
      // An exception from a completion handler comes out of run(), which may simply be called
      // again. A normal return means that io was stopped.
      io.run();
      return;
    } catch (const std::exception& e) {
      std::cerr << "testsupport: TlsTestServer: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "testsupport: TlsTestServer: unknown exception\n";
    }
  }
}

void TlsTestServer::Impl::Stop() {
  const std::lock_guard lock(stopMutex);
  // False once the thread has been joined, so further calls, such as the destructor's after an
  // explicit Stop, do nothing.
  if (!thread.joinable()) return;
  if (std::this_thread::get_id() == thread.get_id()) {
    // Called from a handler: the destructor joins later.
    CloseAll();
    return;
  }
  // Sockets and the acceptor may be touched only on the server thread, so the closing is queued
  // there instead of being done here.
  asio::post(io, [this] { CloseAll(); });
  thread.join();
}

void TlsTestServer::Impl::CloseAll() {
  // Set before anything is closed, so that code on the server thread that meets a closed socket
  // sees the reason.
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  for (const auto& [id, socket] : liveSockets) socket->close(ignored);
  // Pending operations are not run again; io's destructor frees them.
  io.stop();
}

void TlsTestServer::Impl::Record(RecordedRequest request) {
  const std::lock_guard lock(mutex);
  requests.push_back(std::move(request));
}

asio::awaitable<void> TlsTestServer::Impl::AcceptLoop() {
  try {
    std::size_t index = 0;
    asio::steady_timer pause(io);
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The acceptor has been closed, by CloseAll or because the plan is used up, so the loop
        // ends. Other errors are taken as passing ones and retried.
        if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // Without the pause an error that persists would make the loop spin and hold up the
        // sessions on the same thread.
        pause.expires_after(kAcceptRetryPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      {
        const std::lock_guard lock(mutex);
        ++accepted;
      }
      // Small writes (a reply, then close_notify) go out at once, not after a delayed ACK.
      socket.set_option(tcp::no_delay(true), ec);
      // Connections are numbered from 0 in the order they are accepted; the number selects the
      // plan entry and appears in the recorded requests.
      const std::size_t mine = index++;
      // Plan used up: refuse further connections from now on.
      if (!repeatLast && index >= plan.size()) acceptor.close(ec);
      // The session runs as a coroutine of its own and the loop goes straight on, so several
      // connections can be open at once.
      asio::co_spawn(io, Session(std::move(socket), mine), asio::detached);
      // With 2 entries and no repeat, the second accept makes index 2, the acceptor is closed and
      // the loop ends here.
      if (!acceptor.is_open()) co_return;
    }
  } catch (const std::exception& e) {
    std::cerr << "testsupport: TlsTestServer: accept loop: " << e.what() << '\n';
  }
}

asio::awaitable<void> TlsTestServer::Impl::Session(tcp::socket socket, std::size_t index) {
  const ConnectionPlan& connectionPlan = PlanFor(index);
  try {
    switch (connectionPlan.behaviour) {
      case Behaviour::CloseImmediately: {
        const Live live(*this, socket);
        error_code ignored;
        // Only the sending side is closed at first, and the client's bytes are read until it
        // leaves. Closing with its ClientHello unread could send a reset in place of an orderly
        // end.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await DrainUntilClosed(socket);
        break;
      }
      case Behaviour::Http: {
        TlsStream stream(std::move(socket), ContextFor(index));
        // The socket has moved into the stream, so the stream's copy is the one to register.
        const Live live(*this, stream.next_layer());
        error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // Such a connection counts as accepted but not as a completed handshake, which lets a test
        // tell a rejected certificate from a missing connection.
        if (ec) break;  // e.g. the client rejected the certificate
        {
          const std::lock_guard lock(mutex);
          ++handshakes;
        }
        co_await ServeHttp(stream, index, connectionPlan.handler);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Once the server is stopping, errors come from the closed sockets and are not worth printing.
    if (!stopping) {
      std::cerr << "testsupport: TlsTestServer: connection " << index << ": " << e.what() << '\n';
    }
  }
}

asio::awaitable<void> TlsTestServer::Impl::ServeHttp(TlsStream& stream, std::size_t index, const Handler& handler) {
  // Lives across requests because a read may take in the start of the next one; a buffer made anew
  // in the loop would lose those bytes.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message only, so each request gets a new one. A head above 1 MiB or a
    // body above 64 MiB fails the read and ends the connection.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1024U * 1024U);
    parser.body_limit(std::uint64_t{64} * 1024U * 1024U);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the client closed, or sent something that is not HTTP

    const http::request<http::string_body>& request = parser.get();
    RecordedRequest recorded = ToRecorded(request, static_cast<int>(index));
    // Recorded before the reply is sent, so a client that has its answer can rely on finding the
    // request in Requests().
    Record(recorded);
    // The handler runs on the server thread: while it blocks, no other connection makes progress.
    Reply reply = CallHandler(handler, recorded);
    bool keepOpen = false;
    http::response<http::string_body> response = BuildResponse(request, std::move(reply), keepOpen);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!keepOpen) break;
  }
  // Reached only after a reply that ends the connection; a failed read or write returns above
  // without a close_notify.
  co_await CloseTls(stream);
}

// Sends close_notify, then waits a bounded time for the client's close_notify
// or TCP close.
asio::awaitable<void> TlsTestServer::Impl::CloseTls(TlsStream& stream) {
  // The timer's callback can run after this coroutine has finished and the stream is gone. It
  // shares this pointer cell, which is set to null after the shutdown, and so finds no socket to
  // close.
  auto socket = std::make_shared<tcp::socket*>(&stream.next_layer());
  asio::steady_timer grace(stream.get_executor());
  grace.expires_after(kShutdownGrace);
  grace.async_wait([socket](const error_code& ec) {
    if (!ec && *socket != nullptr) {
      error_code ignored;
      (*socket)->close(ignored);
    }
  });
  error_code ec;
  // Completes when the client's close_notify arrives or the connection ends, at the latest when
  // the timer closes the socket after 2 seconds.
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  *socket = nullptr;
  // Cancelling cannot call back a callback that is already queued, which is why the cell has been
  // cleared first.
  grace.cancel();
}

// Has no time limit of its own: it ends when the client closes, or when CloseAll closes the socket
// and stops io.
asio::awaitable<void> TlsTestServer::Impl::DrainUntilClosed(tcp::socket& socket) {
  std::array<char, 4096> discard{};
  for (;;) {
    error_code ec;
    co_await socket.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

TlsTestServer::TlsTestServer(std::vector<ConnectionPlan> plan, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(plan), options.port, options.repeatLast, options.address)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TlsTestServer::~TlsTestServer() = default;

// Needs no lock, as the port is set before the thread starts and does not change afterwards.
std::uint16_t TlsTestServer::Port() const { return impl_->port; }

std::string TlsTestServer::Url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> TlsTestServer::Requests() const {
  const std::lock_guard lock(impl_->mutex);
  // The copy is made while the lock is held, so the caller's list stays as it is when more
  // requests arrive.
  return impl_->requests;
}

int TlsTestServer::AcceptedConnections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int TlsTestServer::CompletedHandshakes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

void TlsTestServer::Stop() { impl_->Stop(); }

ConnectionPlan Presenting(std::vector<Cert> chain, Handler handler) {
  ConnectionPlan plan;
  // Reads the leaf's key before the next line moves the chain away. An empty chain gives no key,
  // and MakeContext then leaves the context without a certificate.
  plan.presented.leafKey = chain.empty() ? nullptr : chain.front().key;
  plan.presented.chain = std::move(chain);
  plan.handler = std::move(handler);
  return plan;
}

}  // namespace testsupport
