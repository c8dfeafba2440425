#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void Fail(const std::string& step) {
  throw std::runtime_error("private network: " + step + ": " + std::strerror(errno));
}

void BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), true) &&
                  ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) Fail("bringing loopback up");
}

void Bind(const std::string& file, const char* over) {
  if (mount(file.c_str(), over, "none", MS_BIND, nullptr) != 0) Fail(std::string("binding over ") + over);
}

}  // namespace

void EnterOwnLoopback() {
  if (unshare(CLONE_NEWNET) != 0) Fail("unshare");
  BringLoopbackUp();
}

std::string PrivateNetwork::WhyNot() {
  return geteuid() == 0 ? std::string() : "a private network and mount namespace needs root";
}

PrivateNetwork::PrivateNetwork(const std::string& resolvConf, const std::string& hosts) {
  originalNet_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (originalNet_ < 0) Fail("opening the current network namespace");
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) Fail("unshare");
  // Nothing mounted here may reach the namespace this one came from.
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) Fail("making mounts private");
  BringLoopbackUp();
  Bind(resolvConf, "/etc/resolv.conf");
  Bind(hosts, "/etc/hosts");
}

PrivateNetwork::~PrivateNetwork() {
  // A thread that shares its filesystem context (every thread it started)
  // cannot change its mount namespace again, so the files are unbound and the
  // private mount namespace, now the same as the one it came from, is kept.
  umount2("/etc/hosts", MNT_DETACH);
  umount2("/etc/resolv.conf", MNT_DETACH);
  setns(originalNet_, CLONE_NEWNET);
  close(originalNet_);
}

}  // namespace testsupport
