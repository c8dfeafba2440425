/*
 * Starts programs with fork and execvp, either to completion with a collected result or in the
 * background until an object dies. RunProcess first prepares source descriptors for the standard
 * streams, builds argv and then forks; the child puts the sources in place, while the parent drops
 * its copies and polls for the end. A pseudo-terminal is read during that polling, captured files
 * after it. Setup failures in the child appear as exit code 126, a failed execvp as 127.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/socket_address.h"

namespace testsupport {

namespace {

// A descriptor of this process, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Swapping leaves the old descriptor to other, so assigning a temporary Fd() closes it at the
    // end of that statement.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Moves fd above the standard descriptors, close-on-exec, so that handing the
// child its standard descriptors never overwrites another one it needs.
Fd High(int fd, const char* what) {
  if (fd < 0) throw std::runtime_error(std::string(what) + " failed");
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (high < 0) throw std::runtime_error("fcntl failed");
  return Fd(high);
}

// A scratch file that the child writes and the result reads back.
class CaptureFile {
 public:
  CaptureFile() {
    std::string pattern = "/tmp/pardalox-proc-XXXXXX";
    // mkstemp replaces the X's in pattern, so path_ can be set only afterwards. If it fails, the
    // constructor throws and no unlink follows.
    fd_ = High(::mkstemp(pattern.data()), "mkstemp");
    path_ = pattern;
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }
  std::string Read() const { return ReadFile(path_); }

 private:
  Fd fd_;
  std::string path_;
};

struct Terminal {
  Fd master;
  Fd slave;
};

Terminal OpenTerminal() {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 400;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  return {High(master, "openpty"), High(slave, "openpty")};
}

// Appends what the terminal has to offer within wait; false once no process
// holds its other end any more.
bool ReadTerminal(int master, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{.fd = master, .events = POLLIN, .revents = 0};
  // A timeout or an interrupted poll counts as still open. A hang-up makes poll return too, and
  // the read then fails or gives 0, which yields false.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  RequireProgram(program);
  const Stream modes[3] = {options.in, options.out, options.err};
  std::optional<CaptureFile> captured[3];
  std::optional<Terminal> terminal;
  Fd sources[3];
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stream::Captured:
        if (i == 0) {
          sources[i] = High(::open("/dev/null", O_RDONLY), "open /dev/null");
        } else {
          // Output and error get a file each, so their relative order is not kept.
          captured[i].emplace();
          sources[i] = High(::fcntl(captured[i]->fd(), F_DUPFD_CLOEXEC, 3), "fcntl");
        }
        break;
      case Stream::Closed:
        // The source stays -1, which tells the child to close this descriptor.
        break;
      case Stream::DevFull:
        sources[i] = High(::open("/dev/full", O_WRONLY), "open /dev/full");
        break;
      case Stream::BrokenPipe: {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
        ::close(ends[0]);  // nobody will ever read
        sources[i] = High(ends[1], "pipe");
        break;
      }
      case Stream::Terminal:
        // Streams that ask for a terminal share one, as in a shell session.
        if (!terminal) terminal = OpenTerminal();
        sources[i] = High(::fcntl(terminal->slave.get(), F_DUPFD_CLOEXEC, 3), "fcntl");
        break;
    }
  }
  // Built before fork to keep allocation out of the child; the pointers borrow from program and
  // options, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // setsid comes before TIOCSCTTY because only a session leader can take a controlling terminal.
  if (pid == 0) {
    // Child: only async-signal-safe work is strictly allowed after fork in a
    // threaded parent; setenv and friends are fine in practice for a test.
    if (terminal && (::setsid() < 0 || ::ioctl(terminal->slave.get(), TIOCSCTTY, 0) != 0)) ::_exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // These changes precede execvp, so a new PATH also decides which file it finds.
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // dup2 clears close-on-exec on the copy. The sources sit at 3 or above, so filling 0 to 2
    // overwrites none of them.
    for (int i = 0; i < 3; ++i) {
      if (sources[i].get() >= 0) {
        if (::dup2(sources[i].get(), i) < 0) ::_exit(126);
      } else {
        ::close(i);
      }
    }
    // Nothing of the test process (its servers' sockets above all) reaches
    // the program.
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    // The child starts with default signal dispositions, as from a shell.
    std::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  for (Fd& source : sources) source = Fd();
  // The parent must let go of the slave end, or the master would never report a hang-up.
  if (terminal) terminal->slave = Fd();

  ProcessResult result;
  int status = 0;
  // Reading while waiting matters: a child that fills the terminal's buffer would block in its
  // write and run into the timeout.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > options.timeout) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    if (terminal) {
      ReadTerminal(terminal->master.get(), result.terminal, std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Taken before the terminal is drained, so that wait does not count.
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (terminal) {
    // What is still on its way, as long as something (a console host that
    // outlives the program, say) keeps the terminal open; a bounded wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end &&
           ReadTerminal(terminal->master.get(), result.terminal, std::chrono::milliseconds(100))) {
    }
  }
  // A child ended by SIGKILL leaves exitCode at -1 and sets signal to 9.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (captured[1]) result.out = captured[1]->Read();
  if (captured[2]) result.err = captured[2]->Read();
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  if (argv.empty()) throw std::invalid_argument("BackgroundProcess: no program");
  RequireProgram(argv.front());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int inFd = ::open("/dev/null", O_RDONLY);
    if (logFd < 0 || inFd < 0) ::_exit(126);
    ::dup2(inFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 200 waits of 10 ms give the program about 2 s to act on SIGTERM before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool BackgroundProcess::WaitForPort(std::uint16_t port, std::chrono::seconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;  // it ended
    const SocketAddress addr("127.0.0.1", port);
    // A new socket for each attempt, as one whose connect failed cannot portably be used again.
    // The program sees a successful probe as a connection that closes at once.
    const int fd = ::socket(addr.Family(), SOCK_STREAM, 0);
    const bool up = ::connect(fd, addr.Get(), addr.Length()) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
