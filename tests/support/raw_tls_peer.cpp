/*
 * Runs a scripted server over real TCP connections: the acceptor thread takes a connection, notes
 * its descriptor and starts a worker, which wraps the descriptor in a RawConnection and hands it
 * to the script. In a script, Handshake must succeed before the TLS calls are of use, while
 * SendRaw and ReadSome work on the bare socket. Stop sets one atomic flag that the accept loop and
 * the Hold, Pause and Renegotiate loops check, then shuts the sockets down to wake blocked scripts
 * and joins the threads.
 */
#include "tests/support/raw_tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "tests/support/socket_address.h"

namespace testsupport {

RawConnection::~RawConnection() {
  // Freeing the TLS object neither sends close_notify nor closes the descriptor, so the client
  // sees the TCP connection end without a TLS goodbye.
  ssl_.reset();
  ::close(fd_);
}

bool RawConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went out and continues with the
    // rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::ReadSome() {
  pollfd p{fd_, POLLIN, 0};
  // A timeout gives the same empty string as a close.
  if (::poll(&p, 1, 1000) <= 0) return {};
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void RawConnection::Reset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset instead
  // of a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  ssl_.reset();
  ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // keeps the destructor's close harmless
}

bool RawConnection::Handshake(const std::vector<Cert>& chain, TlsOptions options) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ || chain.empty()) return false;
  // Keeps OpenSSL from completing the chain with issuers from a store, so the client sees just the
  // certificates given.
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_NO_AUTO_CHAIN);
  if (options.tls12Only && SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) return false;
  if (options.demandClientCertificate) {
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (SSL_CTX_use_certificate(ctx_.get(), chain.front().x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), chain.front().key.get()) != 1) {
    return false;
  }
  // The leaf is already set, hence the start at 1; add1 takes a reference of its own, so the
  // caller keeps its certificates.
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_.get(), chain[i].x509.get());
  ssl_.reset(SSL_new(ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  return SSL_accept(ssl_.get()) == 1;
}

bool RawConnection::Renegotiate(const std::vector<Cert>& chain) {
  SSL* ssl = ssl_.get();
  // Changes the certificates of this connection, not of its context, and clears the old
  // intermediates so that the two chains do not mix.
  if (ssl == nullptr || chain.empty() || SSL_use_certificate(ssl, chain.front().x509.get()) != 1 ||
      SSL_use_PrivateKey(ssl, chain.front().key.get()) != 1 || SSL_clear_chain_certs(ssl) != 1) {
    return false;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_add1_chain_cert(ssl, chain[i].x509.get());
  // Sends the HelloRequest; the client answers with a ClientHello on its next
  // read, and SSL_read runs the new handshake.
  if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;
  timeval wait{0, 100 * 1000};  // reads return now and then, to see Stop
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool failed = false;
  // Pending stays 1 until the new handshake is done. A read that times out reports WANT_READ and
  // goes round again; another error ends the loop.
  while (!failed && SSL_renegotiate_pending(ssl) == 1 && !stopping_ && std::chrono::steady_clock::now() < end) {
    char c;
    const int n = SSL_read(ssl, &c, 1);
    failed = n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;
  }
  // A zero timeout means none: later reads block again.
  timeval blocking{0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &blocking, sizeof blocking);
  return !failed && SSL_renegotiate_pending(ssl) == 0;
}

bool RawConnection::SendTls(std::string_view bytes) {
  if (!ssl_) return false;
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::ReadRequestHead() {
  std::string head;
  char c;
  // Reading byte by byte leaves what follows the blank line for the next read. If the client
  // leaves early, the part received so far is returned.
  while (ssl_ && head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    if (SSL_read(ssl_.get(), &c, 1) != 1) break;
    head += c;
  }
  return head;
}

void RawConnection::Hold(std::chrono::milliseconds atMost) {
  const auto end = std::chrono::steady_clock::now() + atMost;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      // A peek of zero bytes is an orderly close. Other data is then read and dropped, or poll
      // would report it again at once.
      if (::recv(fd_, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // the client left
      (void)::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    }
  }
}

void RawConnection::Pause(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

RawTlsPeer::RawTlsPeer(RawScript script, std::uint16_t port) : script_(std::move(script)) {
  // OpenSSL writes with plain write(2): a client that has gone away must cost
  // the script a failed write, not the test process a SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  SocketAddress addr("127.0.0.1", port);
  if (listenFd_ < 0 || ::bind(listenFd_, addr.Get(), addr.Length()) != 0 || ::listen(listenFd_, 16) != 0 ||
      !addr.ReadBound(listenFd_)) {
    throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
  }
  // For port 0 this is the port the system picked, which ReadBound fetched.
  port_ = addr.Port();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void RawTlsPeer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    clientFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      RawConnection connection(fd, stopping_);
      script_(connection);
    });
  }
}

void RawTlsPeer::Stop() {
  if (stopping_.exchange(true)) return;
  // Once the acceptor has ended no worker can be added, so the workers can be joined below without
  // the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Unblocks any script waiting in a blocking read or write.
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
}

RawTlsPeer::~RawTlsPeer() { Stop(); }

}  // namespace testsupport
