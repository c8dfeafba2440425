#pragma once

// A real TLS + HTTP/1.1 server on 127.0.0.1 inside the test process, driven
// by a per-connection plan. It runs its own io_context on one background
// thread; the test thread drives the client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/cert_factory.h"

namespace testsupport {

// What the server presents in the handshake.
struct Presented {
  KeyPtr leafKey;  // private key for chain[0]; must match it
  // Sent exactly in this order, chain[0] (the leaf) first, with no chain
  // building. Empty: no certificate at all (every handshake then fails).
  std::vector<Cert> chain;
};

struct RecordedRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // as sent, e.g. "/api/v1/ping?x=1"
  std::string version;  // "1.1" or "1.0"
  // In wire order, names spelled as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connectionIndex = -1;  // 0-based index of the accepted TCP connection

  // The first header of that name (ASCII case-insensitive); "" if absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // Sent in this order. Content-Length is added from body unless given here
  // or Transfer-Encoding is given (then the body is chunk-encoded by the
  // server); a given Content-Length is sent as is, even if it is wrong.
  // Connection is managed by keepAlive unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // not sent for HEAD requests nor for 1xx, 204 and 304
  bool keepAlive = true;  // the connection is kept only if the client wants it too
};

// Called on the server thread for each complete request; an exception becomes
// a 500 reply whose body is its what(). No handler: 200 with an empty body.
using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Behaviour {
  Http,              // handshake, then serve requests with the handler
  CloseImmediately,  // accept, send TCP FIN at once (no TLS bytes), release when the client closes
};

struct ConnectionPlan {
  Presented presented;
  Behaviour behaviour = Behaviour::Http;
  Handler handler;
  // As a server that hosts several names: a client that names serverName in
  // its handshake (SNI, ASCII case-insensitive) is presented forServerName
  // instead of presented. Empty: every client gets presented.
  std::string serverName;
  Presented forServerName;
};

// A connection that presents chain (leaf first, with its key) and answers
// with handler.
ConnectionPlan Presenting(std::vector<Cert> chain, Handler handler = {});

// Where a TlsTestServer listens, and what it does once its plan is used up.
struct ServerOptions {
  std::uint16_t port = 0;             // 0: ephemeral
  std::string address = "127.0.0.1";  // a loopback IP literal
  // When the plan is used up: true, the last entry is used again for every
  // further connection; false, the listening socket is closed as soon as the
  // last planned connection is accepted, so further connects are refused (an
  // empty plan closes it at once).
  bool repeatLast = false;
};

class TlsTestServer {
 public:
  // Listens at once; Port() is valid on return. The i-th accepted connection
  // (0-based) follows plan[i]; options say what happens after the last.
  // Throws std::runtime_error on a bad plan (e.g. a key that does not match
  // its certificate) or if the port cannot be bound.
  explicit TlsTestServer(std::vector<ConnectionPlan> plan, const ServerOptions& options = {});
  // Stops (see Stop) and frees everything; never waits for clients.
  ~TlsTestServer();

  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  TlsTestServer(TlsTestServer&&) = delete;
  TlsTestServer& operator=(TlsTestServer&&) = delete;

  std::uint16_t Port() const;
  // "https://127.0.0.1:<port>", for a server on 127.0.0.1.
  std::string Url() const;

  // Thread-safe snapshots. A request is recorded as soon as it has been read
  // in full, before the handler runs. The counters may lag the client
  // slightly: connect() returns before the server accepts, and in TLS 1.3 the
  // client's handshake completes before the server's does. So read them after
  // a request/response round trip, or after the server has stopped.
  std::vector<RecordedRequest> Requests() const;
  int AcceptedConnections() const;
  int CompletedHandshakes() const;

  // Closes the listening socket and every connection, stops the server thread
  // and joins it. Idempotent; the accessors keep working afterwards.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
