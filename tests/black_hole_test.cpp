// The black holes that the race tests and the end-to-end rows rely on: from
// the moment one is made, every connect to it stays pending, however loaded
// the machine is while it is made.

#include "tests/support/black_hole.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/socket_address.h"

namespace {

using namespace std::chrono_literals;

tcp_info InfoOf(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  return info;
}

// A connect to the hole sends its SYN again (the first one went unanswered)
// and is still pending; it is the one connect the hole counts, and none once
// closed.
TEST(BlackHole, DropsEveryConnectFromTheStart) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const testsupport::BlackHole hole(ip);
    const testsupport::SocketAddress to(ip, hole.Port());
    const int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_NE(connect(fd, to.Get(), to.Length()), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    // The first retransmission comes after the initial RTO of 1 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    tcp_info info = InfoOf(fd);
    while (info.tcpi_state == TCP_SYN_SENT && info.tcpi_total_retrans == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      info = InfoOf(fd);
    }
    EXPECT_EQ(info.tcpi_state, TCP_SYN_SENT);
    EXPECT_GE(info.tcpi_total_retrans, 1u);
    EXPECT_EQ(hole.PendingConnects(), 1);
    close(fd);
    EXPECT_EQ(hole.PendingConnects(), 0);
  }
}

}  // namespace
