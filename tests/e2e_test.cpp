// Runs the built tool as a user would, from one table of scenarios, in two
// ways: natively, the Linux test builds, and under Wine, the Windows test
// builds (in the prefix that the wine_prefix test fixture makes). A row says
// which server answers on 127.0.0.1 (or, for the race build, which peers
// answer on the addresses its name resolves to), which build runs, what
// SystemRoot is, how the standard streams are attached, the exact lines with
// their timestamp rule, the exit status and what else must hold.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "tests/support/black_hole.h"
#include "tests/support/chains.h"
#include "tests/support/dns_peer.h"
#include "tests/support/files.h"
#include "tests/support/private_network.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Cert;
using testsupport::GenuineChain;
using testsupport::InterceptorChain;
using testsupport::DnsReply;
using testsupport::Stream;

// --- The scenarios --------------------------------------------------------------------

enum class Server {
  None,
  Genuine,         // the chain under the pinned test anchor, answering 200
  Interceptor,     // an inspection appliance's own chain, answering 200
  Status503,       // the genuine chain, answering 503
  Silent,          // the genuine chain; reads the request and never answers
  OpensslSServer,  // openssl s_server -www with the genuine chain: an outside peer
};

enum class Build {
  Probe,     // probes the test server on 127.0.0.1
  Nxdomain,  // probes a host that does not resolve
  Race,      // probes kRaceHost, which the row's own hosts file resolves
};

// The name of the race build's server, and the peers on the addresses it
// resolves to: the row's hosts file lists them in this order, and the
// resolver keeps that order.
constexpr const char* kRaceHost = PARDALOX_TEST_RACE_HOST;
enum class Answer {
  Genuine,    // the genuine chain, answering 200
  Refused,    // nothing listens
  BlackHole,  // a full backlog: every connection request is dropped
};
struct RaceAddress {
  Answer answer;
  std::string ip;
};

// How the race build's name is looked up instead of through a hosts file: a
// DNS peer on 127.0.0.1:53 answers its A and AAAA queries, in a private
// network namespace whose resolv.conf names only that peer.
struct DnsAnswers {
  testsupport::DnsReply a;
  testsupport::DnsReply aaaa;
};

enum class SystemRoot {
  Given,     // an existing Windows directory; under Wine the one Wine sets
  Empty,
  Unset,
  NonAscii,  // an existing directory named in Latin and Cyrillic letters
  Missing,   // a directory that does not exist
};

enum class Output { ConsoleAndLog, StandardErrorOnly };

struct Line {
  enum Rule {
    Stamped,        // timestamp, then exactly the text
    StampedPrefix,  // timestamp, then the text and anything after it
    Bare,           // exactly the text, no timestamp
  } rule;
  std::string text;  // {url}: the URL the build probes; {log}: the log path as the tool names it
};

Line Stamped(std::string text) { return {Line::Stamped, std::move(text)}; }
Line StampedPrefix(std::string text) { return {Line::StampedPrefix, std::move(text)}; }
Line Bare(std::string text) { return {Line::Bare, std::move(text)}; }

struct Streams {
  Stream in = Stream::Captured;
  Stream out = Stream::Captured;
  Stream err = Stream::Captured;
};

struct Scenario {
  std::string name;
  Server server = Server::Genuine;
  Build build = Build::Probe;
  SystemRoot systemRoot = SystemRoot::Given;
  Streams streams;
  std::vector<Line> lines;
  Output output = Output::ConsoleAndLog;
  int exitStatus = 0;
  std::optional<int> accepted;  // TCP connections the server accepted
  std::optional<int> requests;  // requests it read in full
  std::chrono::milliseconds atLeast{0};
  // Under Wine the bound is longer by kWineStartUp.
  std::optional<std::chrono::milliseconds> below;
  std::vector<RaceAddress> race;  // the race build's addresses, with Build::Race
  std::optional<DnsAnswers> dns;  // with Build::Race: the addresses come from a DNS peer
  // OPENSSL_CONF names a file that would keep the tool from the server: the
  // tool must not read it.
  bool refusingOpensslConf = false;
};

std::vector<Line> Join(std::vector<Line> first, const std::vector<Line>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

const std::vector<Line> kOpening = {
    Stamped("- Tool for testing connection to {url}"),
    Stamped("- Version: 1.2.0 (14 March 2019)"),
    Stamped("- Log file: {log}"),
    Stamped("- Attempting to connect to {url}..."),
};
const Line kHelp =
    Stamped("- For help, please send the log ({log}) to the Pardalox Team at " PARDALOX_TEST_SUPPORT_EMAIL);
const std::vector<Line> kSuccess = Join(kOpening, {Stamped("- Connection Successful.")});
const std::vector<Line> kMismatch =
    Join(kOpening, {Stamped("- Connection failed"), Stamped("- ERROR: Certificate mismatch."),
                    Bare("\tPlease see the following for details: https://" PARDALOX_TEST_SUPPORT_HOST
                         "/article/60-packetinspection"),
                    kHelp});
const std::vector<Line> kStatus503 = Join(
    kOpening, {Stamped("- Connection failed"), Stamped("- ERROR: unexpected status code: 503; []"), Bare(""), kHelp});
const std::vector<Line> kNameLookupFailed =
    Join(kOpening, {Stamped("- Connection failed"),
                    StampedPrefix("- ERROR: Get \"{url}\": dial tcp pardalox-e2e.invalid:443: "
                                  "lookup pardalox-e2e.invalid: "),
                    kHelp});
const std::vector<Line> kTimedOut = Join(
    kOpening, {Stamped("- Connection failed"),
               Stamped("- ERROR: Get \"{url}\": reading response: The socket was closed due to a timeout"), kHelp});
const std::vector<Line> kRefused =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: connect: Connection refused"), kHelp});
const std::vector<Line> kConnectTimedOut = Join(
    kOpening, {Stamped("- Connection failed"),
               Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: connect: The socket was closed due to a timeout"),
               kHelp});
// {lookup}: the lookup's error text, which is the system's: see LookupText.
const std::vector<Line> kDnsLookupFailed =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: lookup " PARDALOX_TEST_RACE_HOST ": {lookup}"),
                    kHelp});
const std::vector<Line> kLogUnopenable = {Stamped("error opening log file: open {log}: No such file or directory")};

const std::vector<Scenario>& Table() {
  using S = SystemRoot;
  static const std::vector<Scenario> table = {
      {.name = "Success", .lines = kSuccess, .requests = 1},
      {.name = "CertificateMismatch", .server = Server::Interceptor, .lines = kMismatch, .exitStatus = 1,
       .accepted = 3, .requests = 0},
      {.name = "Status503", .server = Server::Status503, .lines = kStatus503, .exitStatus = 1, .accepted = 1},
      // Three attempts with two pauses of two seconds between them.
      {.name = "NameLookupFailure", .server = Server::None, .build = Build::Nxdomain, .lines = kNameLookupFailed,
       .exitStatus = 1, .atLeast = 4s},
      // Three attempts of at most 30 s each, two pauses of 2 s: about 94 s.
      {.name = "ServerNeverAnswers", .server = Server::Silent, .lines = kTimedOut, .exitStatus = 1, .accepted = 3,
       .atLeast = 94s, .below = 100s},
      {.name = "OpensslSServer", .server = Server::OpensslSServer, .lines = kSuccess},
      {.name = "OpensslConfigurationIsNotRead", .server = Server::OpensslSServer, .lines = kSuccess,
       .refusingOpensslConf = true},
      {.name = "UnopenableLog", .server = Server::None, .systemRoot = S::Missing, .lines = kLogUnopenable,
       .output = Output::StandardErrorOnly, .exitStatus = 1},
      {.name = "SystemRootEmpty", .systemRoot = S::Empty, .lines = kSuccess},
      {.name = "SystemRootUnset", .systemRoot = S::Unset, .lines = kSuccess},
      {.name = "SystemRootNonAscii", .server = Server::Status503, .systemRoot = S::NonAscii, .lines = kStatus503,
       .exitStatus = 1},
      // On a console the lines show as they are, not in a code page.
      {.name = "SystemRootNonAsciiOnATerminal", .server = Server::Status503, .systemRoot = S::NonAscii,
       .streams = {Stream::Terminal, Stream::Terminal, Stream::Terminal}, .lines = kStatus503, .exitStatus = 1},
      // A console that fails loses its copy of a line, never the log's.
      {.name = "ConsoleIsDevFull", .server = Server::Status503, .streams = {.out = Stream::DevFull},
       .lines = kStatus503, .exitStatus = 1},
      {.name = "ConsoleIsABrokenPipe", .server = Server::Status503, .streams = {.out = Stream::BrokenPipe},
       .lines = kStatus503, .exitStatus = 1},
      // Started without some standard streams, the tool still writes each
      // line to the log exactly once.
      {.name = "StandardInputClosed", .streams = {.in = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardOutputClosed", .streams = {.out = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardErrorClosed", .streams = {.err = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardOutputAndErrorClosed", .server = Server::Status503,
       .streams = {.out = Stream::Closed, .err = Stream::Closed}, .lines = kStatus503, .exitStatus = 1},
      // One address that refuses: three attempts, and the text of a single
      // address's failure.
      {.name = "ConnectionRefused", .server = Server::None, .lines = kRefused, .exitStatus = 1,
       .atLeast = 4s, .below = 10s},
      // The addresses of one name are raced: an IPv6 address that drops every
      // packet or refuses does not keep the tool from the IPv4 one, and two
      // dead addresses cost their 250 ms each.
      {.name = "RaceIpv6BlackHole", .server = Server::None, .build = Build::Race, .lines = kSuccess,
       .accepted = 1, .requests = 1, .below = 1s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::Genuine, "127.0.0.1"}}},
      {.name = "RaceIpv6Refused", .server = Server::None, .build = Build::Race, .lines = kSuccess, .accepted = 1,
       .requests = 1, .below = 1s, .race = {{Answer::Refused, "::1"}, {Answer::Genuine, "127.0.0.1"}}},
      {.name = "RaceTwoBlackHoles", .server = Server::None, .build = Build::Race, .lines = kSuccess,
       .accepted = 1, .requests = 1, .atLeast = 500ms, .below = 1500ms,
       .race = {{Answer::BlackHole, "127.1.0.2"}, {Answer::BlackHole, "127.1.0.3"},
                {Answer::Genuine, "127.1.0.4"}}},
      // The name is looked up one family at a time: a lost answer of one
      // family does not hold the other's back, nor the end of the run.
      {.name = "DnsAaaaLost", .server = Server::None, .build = Build::Race, .lines = kSuccess, .accepted = 1,
       .requests = 1, .below = 500ms, .race = {{Answer::Genuine, "127.0.0.1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Drop()}},
      {.name = "DnsALost", .server = Server::None, .build = Build::Race, .lines = kSuccess, .accepted = 1,
       .requests = 1, .below = 500ms, .race = {{Answer::Genuine, "::1"}},
       .dns = DnsAnswers{DnsReply::Drop(), DnsReply::Answer({"::1"})}},
      {.name = "DnsBothAnsweredIpv6BlackHole", .server = Server::None, .build = Build::Race, .lines = kSuccess,
       .accepted = 1, .requests = 1, .below = 1s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::Genuine, "127.0.0.1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"})}},
      // Three attempts that each end at the 10 s limit, two pauses of 2 s;
      // the lookups, still blocked, do not keep the tool from exiting.
      {.name = "DnsBothLost", .server = Server::None, .build = Build::Race, .lines = kDnsLookupFailed,
       .exitStatus = 1, .atLeast = 34s, .below = 40s, .dns = DnsAnswers{DnsReply::Drop(), DnsReply::Drop()}},
      {.name = "DnsNoSuchName", .server = Server::None, .build = Build::Race, .lines = kDnsLookupFailed,
       .exitStatus = 1, .atLeast = 4s, .below = 10s, .dns = DnsAnswers{DnsReply::NxDomain(), DnsReply::NxDomain()}},
      // Three attempts that each end at the 10 s limit, two pauses of 2 s.
      {.name = "RaceEveryAddressABlackHole", .server = Server::None, .build = Build::Race,
       .lines = kConnectTimedOut, .exitStatus = 1, .atLeast = 34s, .below = 40s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::BlackHole, "127.0.0.1"}}},
  };
  return table;
}

// --- The runners --------------------------------------------------------------------

const char* const kNonAsciiName = "W\u00efndows-\u0412\u0438\u043d\u0434\u043e\u0432\u0441";

// How one run is started, and where its log goes.
struct Invocation {
  std::string program;
  testsupport::ProcessOptions options;
  std::string logText;  // the log path as the tool names it
  fs::path logFile;     // that file, here
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Why this runner cannot run here; empty when it can.
  virtual std::string Unavailable() const { return ""; }
  virtual std::uint16_t Port() const = 0;
  virtual Invocation Invoke(const Scenario& s, const fs::path& scratch) const = 0;
  // A file of this machine as the tool names it.
  virtual std::string ToolPath(const fs::path& file) const { return file.string(); }
};

// The Linux test builds, with SystemRoot in their environment.
class NativeRunner final : public Runner {
 public:
  std::uint16_t Port() const override { return PARDALOX_E2E_PORT; }

  Invocation Invoke(const Scenario& s, const fs::path& scratch) const override {
    Invocation run;
    switch (s.build) {
      case Build::Probe:
        run.program = PARDALOX_E2E_TOOL;
        break;
      case Build::Nxdomain:
        run.program = PARDALOX_E2E_NXDOMAIN_TOOL;
        break;
      case Build::Race:
        run.program = PARDALOX_E2E_RACE_TOOL;
        break;
    }
    run.options.in = s.streams.in;
    run.options.out = s.streams.out;
    run.options.err = s.streams.err;
    std::optional<std::string> value;
    switch (s.systemRoot) {
      case SystemRoot::Given:
        value = (scratch / "Windows").string();
        break;
      case SystemRoot::Empty:
        value = "";
        break;
      case SystemRoot::Unset:
        break;
      case SystemRoot::NonAscii:
        value = (scratch / kNonAsciiName).string();
        break;
      case SystemRoot::Missing:
        value = (scratch / "missing" / "Windows").string();
        break;
    }
    run.options.env["SystemRoot"] = value;
    run.logText = (value && !value->empty() ? *value : "c:\\windows") + "\\temp\\TestPardaloxConnection.log";
    // Here the backslashes are part of a file name, which is relative to the
    // working directory when SystemRoot is not an absolute path.
    run.logFile = scratch / run.logText;
    return run;
  }
};

// Where the Windows test builds are, when this tree was configured with a
// Windows build tree; see tests/CMakeLists.txt.
#ifndef PARDALOX_WINE_PREFIX
#define PARDALOX_WINE_PREFIX ""
#define PARDALOX_WINE_TOOLS ""
#define PARDALOX_WINE_PORT 0
#endif

// The Windows test builds under Wine, in the prefix of the wine_prefix test
// fixture. PARDALOX_WINE_EXE in the environment names another executable with
// the settings of the probing test build to run in its place.
class WineRunner final : public Runner {
 public:
  std::string Unavailable() const override {
    if (std::string(PARDALOX_WINE_PREFIX).empty()) {
      return "this tree has no Windows build to run under Wine: configure it with PARDALOX_WINDOWS_BUILD_DIR";
    }
    return "";
  }

  std::uint16_t Port() const override { return PARDALOX_WINE_PORT; }

  Invocation Invoke(const Scenario& s, const fs::path& /*scratch*/) const override {
    const fs::path tools = PARDALOX_WINE_TOOLS;
    const char* const other = std::getenv("PARDALOX_WINE_EXE");
    fs::path exe = tools / "TestPardaloxConnection_e2e_nxdomain.exe";
    if (s.build == Build::Probe) {
      exe = other != nullptr && *other != '\0' ? fs::absolute(other) : tools / "TestPardaloxConnection_e2e.exe";
    } else if (s.build == Build::Race) {
      exe = tools / "TestPardaloxConnection_e2e_race.exe";
    }
    const fs::path driveC = fs::path(PARDALOX_WINE_PREFIX) / "drive_c";

    Invocation run;
    run.program = "wine";
    run.options.env = {
        {"WINEPREFIX", PARDALOX_WINE_PREFIX},
        {"WINEDEBUG", "-all"},
        // No Mono or Gecko: nothing here needs them, and their installers would wait.
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        // Command lines and Unix file names pass through the locale's character set.
        {"LC_ALL", "C.UTF-8"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };

    // A Unix descriptor closed before Wine starts is taken by a file of
    // Wine's own; the tool starts without a standard handle only from a
    // Windows parent.
    std::string without;
    const Stream* const streams[3] = {&s.streams.in, &s.streams.out, &s.streams.err};
    Stream* const attach[3] = {&run.options.in, &run.options.out, &run.options.err};
    for (int i = 0; i < 3; ++i) {
      if (*streams[i] == Stream::Closed) {
        without += static_cast<char>('0' + i);
      } else {
        *attach[i] = *streams[i];
      }
    }

    // Wine sets SystemRoot itself in every process it starts; another value
    // takes the other launcher, which sets it the way a Windows parent would.
    fs::path windows = driveC / "windows";
    std::string windowsText = "C:\\windows";
    std::vector<std::string> args;
    switch (s.systemRoot) {
      case SystemRoot::Given:
        break;
      case SystemRoot::Empty:
      case SystemRoot::Unset:
        args = {(tools / "with_system_root.exe").string(), s.systemRoot == SystemRoot::Empty ? "empty" : "unset"};
        windowsText = "c:\\windows";
        break;
      case SystemRoot::NonAscii:
        windows = driveC / kNonAsciiName;
        windowsText = std::string("C:\\") + kNonAsciiName;
        args = {(tools / "with_system_root.exe").string(), "set", windowsText};
        break;
      case SystemRoot::Missing:
        windows = driveC / "missing" / "Windows";
        windowsText = "C:\\missing\\Windows";
        args = {(tools / "with_system_root.exe").string(), "set", windowsText};
        break;
    }
    if (!without.empty()) {
      if (!args.empty()) throw std::logic_error(s.name + ": one launcher at a time");
      args = {(tools / "without_std_handles.exe").string(), without};
    }
    args.push_back(args.empty() ? exe.string() : ToolPath(exe));
    run.options.args = args;

    if (s.systemRoot != SystemRoot::Missing) fs::create_directories(windows / "temp");
    run.logText = windowsText + "\\temp\\TestPardaloxConnection.log";
    run.logFile = windows / "temp" / "TestPardaloxConnection.log";
    return run;
  }

  // Wine maps the Unix root to drive Z:.
  std::string ToolPath(const fs::path& unixPath) const override {
    std::string text = "Z:" + unixPath.string();
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return text;
  }
};

// --- Servers --------------------------------------------------------------------------

testsupport::ConnectionPlan Serving(const std::vector<Cert>& chain, int status) {
  return testsupport::Presenting(chain, [status](const testsupport::RecordedRequest&) {
    return testsupport::Reply{.status = status, .body = "pardalox"};
  });
}

// The peer of one run on 127.0.0.1:port, if the row has one.
class Peer {
 public:
  Peer(Server server, std::uint16_t port, const fs::path& scratch, const std::vector<RaceAddress>& race) {
    for (const RaceAddress& a : race) {
      if (a.answer == Answer::Genuine) {
        static const std::vector<Cert> chain = testsupport::GenuineChainFor(kRaceHost);
        race_.push_back(std::make_unique<testsupport::TlsTestServer>(std::vector{Serving(chain, 200)}, port,
                                                                     /*repeatLast=*/false, a.ip));
      } else if (a.answer == Answer::BlackHole) {
        holes_.push_back(std::make_unique<testsupport::BlackHole>(a.ip, port));
      }
    }
    switch (server) {
      case Server::None:
        break;
      case Server::Genuine:
        tls_ = std::make_unique<testsupport::TlsTestServer>(std::vector{Serving(GenuineChain(), 200)}, port);
        break;
      case Server::Interceptor:
        tls_ = std::make_unique<testsupport::TlsTestServer>(std::vector{Serving(InterceptorChain(), 200)}, port,
                                                            /*repeatLast=*/true);
        break;
      case Server::Status503:
        tls_ = std::make_unique<testsupport::TlsTestServer>(std::vector{Serving(GenuineChain(), 503)}, port);
        break;
      case Server::Silent:
        raw_ = std::make_unique<testsupport::RawTlsPeer>(
            [](testsupport::RawConnection& c) {
              if (c.Handshake(GenuineChain()) && !c.ReadRequestHead().empty()) c.Hold();
            },
            port);
        break;
      case Server::OpensslSServer: {
        const std::vector<Cert>& chain = GenuineChain();
        const std::string cert = (scratch / "leaf.pem").string();
        const std::string key = (scratch / "leaf-key.pem").string();
        const std::string anchor = (scratch / "chain.pem").string();
        testsupport::WritePem(cert, {chain[0]});
        testsupport::WriteKeyPem(key, chain[0].key);
        testsupport::WritePem(anchor, {chain[1]});
        outside_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     cert, "-key", key, "-cert_chain", anchor, "-www", "-quiet"},
            (scratch / "s_server.log").string());
        if (!outside_->WaitForPort(port, 10s)) throw std::runtime_error("openssl s_server did not start");
        break;
      }
    }
  }

  void Stop() {
    for (auto& server : race_) server->Stop();
    holes_.clear();
    if (tls_) tls_->Stop();
    if (raw_) raw_->Stop();
    outside_.reset();
  }

  std::optional<int> Accepted() const {
    if (!race_.empty()) {
      int accepted = 0;
      for (const auto& server : race_) accepted += server->AcceptedConnections();
      return accepted;
    }
    if (tls_) return tls_->AcceptedConnections();
    if (raw_) return raw_->Accepted();
    return std::nullopt;
  }

  std::optional<int> Requests() const {
    if (!race_.empty()) {
      int requests = 0;
      for (const auto& server : race_) requests += static_cast<int>(server->Requests().size());
      return requests;
    }
    if (tls_) return static_cast<int>(tls_->Requests().size());
    return std::nullopt;
  }

 private:
  std::unique_ptr<testsupport::TlsTestServer> tls_;
  std::unique_ptr<testsupport::RawTlsPeer> raw_;
  std::unique_ptr<testsupport::BackgroundProcess> outside_;
  std::vector<std::unique_ptr<testsupport::TlsTestServer>> race_;
  std::vector<std::unique_ptr<testsupport::BlackHole>> holes_;
};

// Windows' text for a name that does not exist (WSAHOST_NOT_FOUND), as Wine
// words it.
constexpr const char* kWineHostNotFound = "No such host is known.";

// How long Wine takes to start the tool beyond a native start.
constexpr std::chrono::milliseconds kWineStartUp{3000};

// Runs the invocation with a hosts file of its own that resolves kRaceHost
// to the race addresses, in order: in a private mount namespace, where the
// file is bound over /etc/hosts for the tool (and Wine) alone.
void WithRaceHosts(Invocation& run, const std::vector<RaceAddress>& race, const fs::path& scratch) {
  std::ostringstream hosts;
  hosts << "127.0.0.1 localhost\n::1 localhost\n";
  for (const RaceAddress& a : race) hosts << a.ip << " " << kRaceHost << "\n";
  const fs::path file = scratch / "hosts";
  testsupport::WriteFile(file.string(), hosts.str());
  std::vector<std::string> args = {"--mount", "--propagation", "private", "--", "sh", "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"", file.string(), run.program};
  args.insert(args.end(), run.options.args.begin(), run.options.args.end());
  run.program = "unshare";
  run.options.args = args;
}

// An OpenSSL configuration that raises the security level to 4 (192-bit keys)
// beyond the genuine chain's P-256 keys (128 bits). A raised MinProtocol would
// prove nothing: the tool's TLS context sets its own minimum version over the
// configuration's.
constexpr const char* kSecurityLevel4Config = R"(openssl_conf = openssl_init

[openssl_init]
ssl_conf = ssl_configuration

[ssl_configuration]
system_default = tls_system_default

[tls_system_default]
CipherString = DEFAULT@SECLEVEL=4
)";

// Whether openssl s_client, which reads OPENSSL_CONF, completes a handshake
// with the server on 127.0.0.1:port.
bool OpensslClientConnects(std::uint16_t port, const std::optional<fs::path>& config) {
  testsupport::ProcessOptions options;
  options.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  options.env["OPENSSL_CONF"] = config ? std::optional(config->string()) : std::nullopt;
  options.timeout = 20s;
  return testsupport::RunProcess("openssl", options).exitCode == 0;
}

// --- Checks ---------------------------------------------------------------------------

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The local time a stamp names, or nothing when the line has none.
std::optional<std::time_t> StampTime(const std::string& line, std::string& rest) {
  static const std::regex stamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  local.tm_isdst = -1;
  rest = m.suffix();
  return std::mktime(&local);
}

// The text holds exactly the expected lines, each ended by a single line
// feed; every stamp is the local time of a moment within [from, to].
void ExpectLines(const std::string& what, const std::string& text, const std::vector<Line>& expected,
                 std::time_t from, std::time_t to) {
  SCOPED_TRACE(what);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "does not end with a line feed:\n" << text;
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& want = expected[i];
    if (want.rule == Line::Bare) {
      EXPECT_EQ(lines[i], want.text) << "line " << i + 1;
      continue;
    }
    std::string rest;
    const std::optional<std::time_t> when = StampTime(lines[i], rest);
    if (!when) {
      ADD_FAILURE() << "line " << i + 1 << " has no timestamp: " << lines[i];
      continue;
    }
    EXPECT_GE(*when, from) << "line " << i + 1 << " stamped before the run: " << lines[i];
    EXPECT_LE(*when, to) << "line " << i + 1 << " stamped after the run: " << lines[i];
    if (want.rule == Line::Stamped) {
      EXPECT_EQ(rest, want.text) << "line " << i + 1;
    } else {
      EXPECT_EQ(rest.substr(0, want.text.size()), want.text) << "line " << i + 1;
    }
  }
}

void ExpectNoCarriageReturn(const std::string& what, const std::string& text) {
  EXPECT_EQ(text.find('\r'), std::string::npos) << what << " holds a CR byte:\n" << text;
}

// The lines a terminal shows: without control sequences and CRs, and without
// the empty lines at the end.
std::string Shown(const std::string& terminal) {
  static const std::regex controls("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07|\r");
  std::string text = std::regex_replace(terminal, controls, "");
  while (text.size() >= 2 && text.ends_with("\n\n")) text.pop_back();
  return text;
}

// --- The test -------------------------------------------------------------------------

enum class RunnerKind { Native, Wine };

// The resolver's own timeout is longer than the tool's runs, so a lost answer
// stays lost, and its lookup blocked, for the whole run.
constexpr const char* kDnsResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";

// The tool's text for a failed lookup of the DNS rows: "timed out" when an
// answer was lost, the system's text for "no such name" otherwise.
std::string LookupText(const DnsAnswers& dns, RunnerKind runner) {
  using Kind = testsupport::DnsReply::Kind;
  if (dns.a.kind == Kind::Lost || dns.aaaa.kind == Kind::Lost) return "timed out";
  return runner == RunnerKind::Wine ? kWineHostNotFound : "Host not found (authoritative)";
}

struct Case {
  RunnerKind runner;
  Scenario scenario;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario.name; }

// Every row runs under both runners.
std::vector<Case> CasesFor(RunnerKind runner) {
  std::vector<Case> cases;
  for (const Scenario& s : Table()) cases.push_back({runner, s});
  return cases;
}

class EndToEnd : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().runner == RunnerKind::Native) {
      runner_ = std::make_unique<NativeRunner>();
    } else {
      runner_ = std::make_unique<WineRunner>();
    }
    if (const std::string why = runner_->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    scratch_ = fs::temp_directory_path() /
               ("pardalox-e2e-" + std::to_string(::getpid()) + "-" + GetParam().scenario.name);
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  std::unique_ptr<Runner> runner_;
  fs::path scratch_;
};

TEST_P(EndToEnd, Run) {
  const Scenario& s = GetParam().scenario;
  const std::uint16_t port = runner_->Port();
  Invocation run = runner_->Invoke(s, scratch_);
  run.options.cwd = scratch_.string();
  std::string command = run.program;
  for (const std::string& arg : run.options.args) command += " " + arg;
  SCOPED_TRACE(command);
  if (s.output == Output::ConsoleAndLog) {
    // Junk from an earlier run, longer than any run writes: the run truncates it.
    testsupport::WriteFile(run.logFile.string(), std::string(8192, 'x') + "\nlines of an earlier run\n");
  }

  std::optional<testsupport::PrivateNetwork> network;
  std::optional<testsupport::DnsPeer> dns;
  if (s.dns) {
    if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    // Everything from here on, the tool and its peers, lives in the namespace.
    testsupport::WriteFile((scratch_ / "resolv.conf").string(), kDnsResolvConf);
    testsupport::WriteFile((scratch_ / "hosts").string(), "127.0.0.1 localhost\n::1 localhost\n");
    network.emplace((scratch_ / "resolv.conf").string(), (scratch_ / "hosts").string());
    dns.emplace(kRaceHost, s.dns->a, s.dns->aaaa);
  } else if (s.build == Build::Race) {
    // A private mount namespace is for root only.
    if (::geteuid() != 0) GTEST_SKIP() << "the race rows bind a hosts file of their own, which needs root";
    WithRaceHosts(run, s.race, scratch_);
  }
  Peer peer(s.server, port, scratch_, s.race);
  if (s.refusingOpensslConf) {
    const fs::path config = scratch_ / "openssl.cnf";
    testsupport::WriteFile(config.string(), kSecurityLevel4Config);
    // The file does keep a program that reads it from this server.
    ASSERT_TRUE(OpensslClientConnects(port, std::nullopt));
    ASSERT_FALSE(OpensslClientConnects(port, config));
    run.options.env["OPENSSL_CONF"] = runner_->ToolPath(config);
  }
  const std::time_t from = std::time(nullptr);
  const testsupport::ProcessResult r = testsupport::RunProcess(run.program, run.options);
  const std::time_t to = std::time(nullptr);
  peer.Stop();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, s.exitStatus);
  std::string dial = "pardalox-e2e.invalid:443";
  if (s.build == Build::Probe) dial = "127.0.0.1:" + std::to_string(port);
  if (s.build == Build::Race) dial = std::string(kRaceHost) + ":" + std::to_string(port);
  const std::string url = "https://" + (dial.ends_with(":443") ? dial.substr(0, dial.size() - 4) : dial);
  std::vector<Line> expected = s.lines;
  for (Line& line : expected) {
    line.text = Replace(Replace(Replace(line.text, "{url}", url), "{dial}", dial), "{log}", run.logText);
    if (s.dns) line.text = Replace(line.text, "{lookup}", LookupText(*s.dns, GetParam().runner));
  }

  ExpectNoCarriageReturn("standard output", r.out);
  ExpectNoCarriageReturn("standard error", r.err);
  if (s.output == Output::StandardErrorOnly) {
    if (s.streams.err == Stream::Captured) ExpectLines("standard error", r.err, expected, from, to);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(run.logFile)) << run.logFile;
  } else {
    ASSERT_TRUE(fs::exists(run.logFile)) << run.logFile;
    const std::string log = testsupport::ReadFile(run.logFile);
    ExpectNoCarriageReturn("the log", log);
    ExpectLines("the log", log, expected, from, to);
    if (s.streams.out == Stream::Captured) {
      EXPECT_EQ(r.out, log) << "console and log differ";
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, "");
    if (s.streams.out == Stream::Terminal) ExpectLines("the terminal", Shown(r.terminal), expected, from, to);
  }

  if (s.accepted) {
    EXPECT_EQ(peer.Accepted(), s.accepted);
  }
  if (s.requests) {
    EXPECT_EQ(peer.Requests(), s.requests);
  }
  // The run's time, for the test report (--gtest_output=xml).
  RecordProperty("elapsed_ms", std::to_string(r.elapsed.count()));
  EXPECT_GE(r.elapsed, s.atLeast);
  if (s.below) {
    EXPECT_LT(r.elapsed, *s.below + (GetParam().runner == RunnerKind::Wine ? kWineStartUp : 0ms));
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.scenario.name; }

INSTANTIATE_TEST_SUITE_P(Native, EndToEnd, testing::ValuesIn(CasesFor(RunnerKind::Native)), CaseName);
INSTANTIATE_TEST_SUITE_P(Wine, EndToEnd, testing::ValuesIn(CasesFor(RunnerKind::Wine)), CaseName);

}  // namespace
