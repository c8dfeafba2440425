#pragma once

// A hostile peer on 127.0.0.1: every accepted connection runs a script on a
// thread of its own with blocking sockets, so a test can misbehave at any byte
// of the TCP, TLS or HTTP exchange (stall, send garbage, reset, drip, lie).

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/cert_factory.h"
#include "tests/support/openssl_objects.h"

namespace testsupport {

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Plain TCP.
  bool SendRaw(std::string_view bytes);
  std::string ReadSome();  // what is there, waiting up to a second; "" on close
  // Ends the connection with a TCP reset instead of an orderly close.
  void Reset();

  // TLS as server, presenting chain (leaf first) exactly in that order.
  struct TlsOptions {
    bool tls12Only = false;                // offers no version above TLS 1.2
    bool demandClientCertificate = false;  // fails a client that presents none
  };
  bool Handshake(const std::vector<Cert>& chain, TlsOptions options);
  bool Handshake(const std::vector<Cert>& chain) { return Handshake(chain, TlsOptions{}); }
  // TLS 1.2: asks the client for a new handshake (HelloRequest) that presents
  // chain instead, and runs it as the client answers. True when the new
  // handshake completed; false when the client refused or went away.
  bool Renegotiate(const std::vector<Cert>& chain);
  bool SendTls(std::string_view bytes);
  // Reads an HTTP request head over TLS (up to the blank line).
  std::string ReadRequestHead();

  // Waits while the peer keeps the connection and the server runs; returns
  // early when either ends.
  void Hold(std::chrono::milliseconds atMost = std::chrono::minutes(5));
  void Pause(std::chrono::milliseconds d);
  bool Stopping() const { return stopping_.load(); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

using RawScript = std::function<void(RawConnection&)>;

class RawTlsPeer {
 public:
  // Listens on 127.0.0.1:port (0: any free port). Every accepted connection
  // runs script until it returns or Stop.
  explicit RawTlsPeer(RawScript script, std::uint16_t port = 0);
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;
  ~RawTlsPeer();

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  void Stop();

 private:
  void AcceptLoop();

  RawScript script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> clientFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
