// Runs the built tool as a user would, from one table of scenarios, in two
// ways: natively, the Linux test builds, and under Wine, the Windows test
// builds (in the prefix that the wine_prefix test fixture makes). The rows
// (tests/support/e2e_scenario.h) are here with their checks; the runners and
// the peers are in tests/support.

#include <gtest/gtest.h>
#include <libpsl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/cert_factory.h"
#include "tests/support/chains.h"
#include "tests/support/dns_peer.h"
#include "tests/support/e2e_peers.h"
#include "tests/support/e2e_runners.h"
#include "tests/support/e2e_scenario.h"
#include "tests/support/files.h"
#include "tests/support/private_network.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace testsupport::e2e;
using testsupport::DnsReply;
using testsupport::EpochOf;
using testsupport::kAddressSanitizer;
using testsupport::Stream;

// --- The scenarios --------------------------------------------------------------------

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
const std::vector<Line> kMismatch = Join(
    kOpening,
    {Stamped("- Connection failed"), Stamped("- ERROR: Certificate mismatch."),
     Bare("\tPlease see the following for details: https://" PARDALOX_TEST_SUPPORT_HOST "/article/60-packetinspection"),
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
// {refused}: the system's text for a refused connection (with its number
// under Wine, as on Windows); {hostsFile}: the hosts file the tool reads;
// {port}: the port the build dials.
const std::vector<Line> kRefused = Join(
    kOpening,
    {Stamped("- Connection failed"), Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: connect: {refused}"), kHelp});
// A connect error names the addresses tried, and the hosts file that gave them.
const std::vector<Line> kConnectTimedOut =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": dial tcp [::1]:{port} (from {hostsFile}): connect: The socket was "
                            "closed due to a timeout; 127.0.0.1:{port} (from {hostsFile}): connect: The socket was "
                            "closed due to a timeout"),
                    kHelp});
// The line an ad-blocking list, or an administrator's block, gives the service.
const std::vector<Line> kBlockedByTheHostsFile =
    Join(kOpening,
         {Stamped("- Connection failed"),
          Stamped("- ERROR: Get \"{url}\": dial tcp 0.0.0.0:{port} (from {hostsFile}): connect: {refused}"), kHelp});
const std::vector<Line> kDnsBothRefused =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": dial tcp [::1]:{port}: connect: {refused}; 127.0.0.1:{port}: "
                            "connect: {refused}"),
                    kHelp});
const std::vector<Line> kHostsFileReadTimedOut =
    Join(kOpening,
         {Stamped("- Connection failed"),
          Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: lookup " PARDALOX_TEST_RACE_HOST ": timed out"), kHelp});
// {lookup}: the lookup's error text, which is the system's: see LookupText.
const std::vector<Line> kDnsLookupFailed =
    Join(kOpening,
         {Stamped("- Connection failed"),
          Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: lookup " PARDALOX_TEST_RACE_HOST ": {lookup}"), kHelp});
const std::vector<Line> kNoThread =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": dial tcp {dial}: lookup " PARDALOX_TEST_RACE_HOST
                            ": Resource temporarily unavailable"),
                    kHelp});
// The genuine chain, refused for its dates alone: the third outcome, with the
// time of the check and the period of the certificate whose dates refused it.
const std::vector<Line> kOutsideValidityPeriod =
    Join(kOpening, {Stamped("- Connection failed"),
                    Stamped("- ERROR: Get \"{url}\": certificate outside its validity period: this computer's clock "
                            "reads {clock}, the certificate is valid from {validFrom} to {validUntil}; either this "
                            "computer's clock is ahead or the server's certificate has expired: please check this "
                            "computer's date and time; if they are right, the fault is the server's"),
                    kHelp});
// {noSuchPath}: the system's text for a missing folder.
const std::vector<Line> kLogUnopenable = {Stamped("error opening log file: open {log}: {noSuchPath}")};
// The Windows build's refusal of a log that is a second name of another file.
const std::vector<Line> kLogIsAHardLink = {
    Stamped("error opening log file: open {log}: the file has other hard links")};
// {sharingViolation}: the system's text for a file that another process has
// open for writing.
const std::vector<Line> kLogInUse = {Stamped("error opening log file: open {log}: {sharingViolation}")};
const std::vector<Line> kStatus101 = Join(
    kOpening, {Stamped("- Connection failed"), Stamped("- ERROR: unexpected status code: 101; []"), Bare(""), kHelp});
// Each attempt ends with the server's alert, in OpenSSL's words, which differ
// between its versions ("sslv3 alert ..." in 3.0, "ssl/tls alert ..." from 3.2).
const std::vector<Line> kRenegotiationRefused = Join(
    kOpening, {Stamped("- Connection failed"), StampedPrefix("- ERROR: Get \"{url}\": reading response: "), kHelp});
const std::vector<Line> kOutOfMemory =
    Join(kOpening, {Stamped("- Connection failed"), Stamped("- ERROR: Get \"{url}\": Cannot allocate memory"), kHelp});

const std::string kTenYearsAhead = [] {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_year += 10;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text);
}();

const std::vector<Scenario>& Table() {
  using S = SystemRoot;
  static const std::vector<Scenario> table = {
      {.name = "Success", .lines = kSuccess, .requests = 1},
      {.name = "CertificateMismatch",
       .server = Server::Interceptor,
       .lines = kMismatch,
       .exitStatus = 1,
       .accepted = 3,
       .requests = 0},
      {.name = "Status503", .server = Server::Status503, .lines = kStatus503, .exitStatus = 1, .accepted = 1},
      // Three attempts with two pauses of two seconds between them.
      {.name = "NameLookupFailure",
       .server = Server::None,
       .build = Build::Nxdomain,
       .lines = kNameLookupFailed,
       .exitStatus = 1,
       .atLeast = 4s},
      // Three attempts of at most 30 s each, two pauses of 2 s: about 94 s.
      {.name = "ServerNeverAnswers",
       .server = Server::Silent,
       .lines = kTimedOut,
       .exitStatus = 1,
       .accepted = 3,
       .atLeast = 94s,
       .below = 100s},
      {.name = "OpensslSServer", .server = Server::OpensslSServer, .lines = kSuccess},
      {.name = "OpensslConfigurationIsNotRead",
       .server = Server::OpensslSServer,
       .lines = kSuccess,
       .refusingOpensslConf = true},
      {.name = "UnopenableLog",
       .server = Server::None,
       .systemRoot = S::Missing,
       .lines = kLogUnopenable,
       .output = Output::StandardErrorOnly,
       .exitStatus = 1},
      {.name = "SystemRootEmpty", .systemRoot = S::Empty, .lines = kSuccess},
      {.name = "SystemRootUnset", .systemRoot = S::Unset, .lines = kSuccess},
      {.name = "SystemRootNonAscii",
       .server = Server::Status503,
       .systemRoot = S::NonAscii,
       .lines = kStatus503,
       .exitStatus = 1},
      // On a console the lines show as they are, not in a code page.
      {.name = "SystemRootNonAsciiOnATerminal",
       .server = Server::Status503,
       .systemRoot = S::NonAscii,
       .streams = {Stream::Terminal, Stream::Terminal, Stream::Terminal},
       .lines = kStatus503,
       .exitStatus = 1},
      // A console that fails loses its copy of a line, never the log's.
      {.name = "ConsoleIsDevFull",
       .server = Server::Status503,
       .streams = {.out = Stream::DevFull},
       .lines = kStatus503,
       .exitStatus = 1},
      {.name = "ConsoleIsABrokenPipe",
       .server = Server::Status503,
       .streams = {.out = Stream::BrokenPipe},
       .lines = kStatus503,
       .exitStatus = 1},
      // Started without some standard streams, the tool still writes each
      // line to the log exactly once.
      {.name = "StandardInputClosed", .streams = {.in = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardOutputClosed", .streams = {.out = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardErrorClosed", .streams = {.err = Stream::Closed}, .lines = kSuccess},
      {.name = "StandardOutputAndErrorClosed",
       .server = Server::Status503,
       .streams = {.out = Stream::Closed, .err = Stream::Closed},
       .lines = kStatus503,
       .exitStatus = 1},
      // One address that refuses: three attempts, and the text of a single
      // address's failure.
      {.name = "ConnectionRefused",
       .server = Server::None,
       .lines = kRefused,
       .exitStatus = 1,
       .atLeast = 4s,
       .below = 10s},
      // The addresses of one name are raced: an IPv6 address that drops every
      // packet or refuses does not keep the tool from the IPv4 one, and two
      // dead addresses cost their 250 ms each.
      {.name = "RaceIpv6BlackHole",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 1s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::Genuine, "127.0.0.1"}}},
      {.name = "RaceIpv6Refused",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 1s,
       .race = {{Answer::Refused, "::1"}, {Answer::Genuine, "127.0.0.1"}}},
      {.name = "RaceTwoBlackHoles",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .atLeast = 500ms,
       .below = 1500ms,
       .race = {{Answer::BlackHole, "127.1.0.2"}, {Answer::BlackHole, "127.1.0.3"}, {Answer::Genuine, "127.1.0.4"}}},
      // The name is looked up one family at a time: a lost answer of one
      // family does not hold the other's back, nor the end of the run.
      {.name = "DnsAaaaLost",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 500ms,
       .race = {{Answer::Genuine, "127.0.0.1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Drop()}},
      {.name = "DnsALost",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 500ms,
       .race = {{Answer::Genuine, "::1"}},
       .dns = DnsAnswers{DnsReply::Drop(), DnsReply::Answer({"::1"})}},
      {.name = "DnsBothAnsweredIpv6BlackHole",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 1s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::Genuine, "127.0.0.1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"})}},
      // Three attempts that each end at the 10 s limit, two pauses of 2 s;
      // the lookups, still blocked, do not keep the tool from exiting.
      {.name = "DnsBothLost",
       .server = Server::None,
       .build = Build::Race,
       .lines = kDnsLookupFailed,
       .exitStatus = 1,
       .atLeast = 34s,
       .below = 40s,
       .dns = DnsAnswers{DnsReply::Drop(), DnsReply::Drop()}},
      {.name = "DnsNoSuchName",
       .server = Server::None,
       .build = Build::Race,
       .lines = kDnsLookupFailed,
       .exitStatus = 1,
       .atLeast = 4s,
       .below = 10s,
       .dns = DnsAnswers{DnsReply::NxDomain(), DnsReply::NxDomain()}},
      // A name that the hosts file lists (IPv4 only) is answered from the file
      // alone: DNS, which would give a black hole for IPv6, is never asked.
      {.name = "HostsFileBeforeDns",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .below = 1s,
       .race = {{Answer::Genuine, "127.0.0.1"}, {Answer::BlackHole, "::1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"})},
       .hostsFile = {"127.0.0.1"},
       .dnsQueries = 0},
      // A hosts file entry of 0.0.0.0 for the service, as ad-blocking lists
      // write: the line names the address and the file.
      {.name = "HostsFileBlocksTheService",
       .server = Server::None,
       .build = Build::Race,
       .lines = kBlockedByTheHostsFile,
       .exitStatus = 1,
       .atLeast = 4s,
       .below = 10s,
       .race = {{Answer::Refused, "0.0.0.0"}}},
      // Both addresses from DNS refuse: the line names each.
      {.name = "DnsBothRefused",
       .server = Server::None,
       .build = Build::Race,
       .lines = kDnsBothRefused,
       .exitStatus = 1,
       .atLeast = 4s,
       .below = 10s,
       .race = {{Answer::Refused, "::1"}, {Answer::Refused, "127.0.0.1"}},
       .dns = DnsAnswers{DnsReply::Answer({"127.0.0.1"}), DnsReply::Answer({"::1"})}},
      // A hosts file whose read blocks (a FIFO without a writer, a hung
      // network mount): the read is a part of the lookup, and each attempt
      // ends at the 10 s limit; two pauses of 2 s.
      {.name = "HostsFileBlocks",
       .server = Server::None,
       .build = Build::Race,
       .lines = kHostsFileReadTimedOut,
       .exitStatus = 1,
       .atLeast = 34s,
       .below = 40s,
       .hostsFileBlocks = true},
      // No lookup thread can start: each attempt fails with the system's
      // error, and the run ends with its verdict.
      {.name = "NoThreadCanStart",
       .server = Server::None,
       .build = Build::Race,
       .lines = kNoThread,
       .exitStatus = 1,
       .accepted = 0,
       .atLeast = 4s,
       .below = 10s,
       .race = {{Answer::Genuine, "127.0.0.1"}},
       .threadsCannotStart = true},
      // A server past the pin check: a request for a new TLS 1.2 handshake,
      // which would bring an interceptor's chain, is refused and the server
      // ends the connection; a 101 is a final answer, not retried.
      {.name = "RenegotiationToAnotherChain",
       .server = Server::Renegotiating,
       .lines = kRenegotiationRefused,
       .exitStatus = 1,
       .accepted = 3},
      {.name = "SwitchingProtocols", .server = Server::Switching, .lines = kStatus101, .exitStatus = 1, .accepted = 1},
      // Memory runs out while the body is read: the exception inside the
      // client is each attempt's error, and the run ends with its verdict.
      {.name = "MemoryRunsOut",
       .server = Server::LargeBody,
       .lines = kOutOfMemory,
       .exitStatus = 1,
       .accepted = 3,
       .requests = 3,
       .atLeast = 4s,
       .largeAllocationsFail = true},
      // A clock ten years ahead refuses the genuine chain for its dates: that
      // is no interception. An interceptor's chain at the same time still is.
      {.name = "ClockTenYearsAhead",
       .lines = kOutsideValidityPeriod,
       .exitStatus = 1,
       .accepted = 3,
       .requests = 0,
       .clock = kTenYearsAhead},
      {.name = "ClockTenYearsAheadInterceptor",
       .server = Server::Interceptor,
       .lines = kMismatch,
       .exitStatus = 1,
       .accepted = 3,
       .requests = 0,
       .clock = kTenYearsAhead},
      // A Public Suffix List planted above the working folder, where libpsl's
      // Windows build would look for its list file, is not read: the
      // wildcard leaf for the service's domain passes.
      {.name = "PlantedSuffixListIsNotRead",
       .server = Server::None,
       .build = Build::Race,
       .lines = kSuccess,
       .accepted = 1,
       .requests = 1,
       .race = {{Answer::Wildcard, "127.0.0.1"}},
       .plantedSuffixList = true},
      // Three attempts that each end at the 10 s limit, two pauses of 2 s.
      {.name = "RaceEveryAddressABlackHole",
       .server = Server::None,
       .build = Build::Race,
       .lines = kConnectTimedOut,
       .exitStatus = 1,
       .atLeast = 34s,
       .below = 40s,
       .race = {{Answer::BlackHole, "::1"}, {Answer::BlackHole, "127.0.0.1"}}},
      // The stamps are the system's local time: with TZ, natively the zone it
      // names; on Windows, Windows' own zone (under Wine the zone TZ names),
      // never TZ as the C runtime reads it.
      {.name = "StampsInTheSystemsTimeZone", .lines = kSuccess, .requests = 1, .timeZone = "America/New_York"},
      // The rows of the Windows build alone (under Wine).
      // An interrupted run is no success, and its lines so far stay.
      {.name = "CtrlC",
       .server = Server::Silent,
       .lines = kOpening,
       .exitStatus = 1,
       .below = 20s,
       .during = During::CtrlC},
      // A second run while the first holds the log: the second one ends with
      // the one error line, the first run's log stays whole.
      {.name = "SecondRunAtOnce",
       .server = Server::Silent,
       .lines = kOpening,
       .exitStatus = 1,
       .below = 20s,
       .during = During::SecondRun,
       .secondRun = kLogInUse},
      // The log's folder is one that every user may write to: a link planted
      // there never leads the tool to empty another file.
      {.name = "LogNameIsAHardLink",
       .server = Server::None,
       .lines = kLogIsAHardLink,
       .output = Output::StandardErrorOnly,
       .exitStatus = 1,
       .atTheLogsName = AtTheLogsName::HardLink},
  };
  return table;
}

// Where the Windows test builds are, when this tree was configured with a
// Windows build tree; see tests/CMakeLists.txt.
#ifndef PARDALOX_WINE_TOOLS
#define PARDALOX_WINE_TOOLS ""
#define PARDALOX_WINE_PORT 0
#endif

// Windows' texts, as Wine words them, with their numbers: a name that does
// not exist (WSAHOST_NOT_FOUND) and a refused connection (WSAECONNREFUSED),
// also to 0.0.0.0, which Wine, like Linux, connects to this machine (Windows
// refuses the address itself, WSAEADDRNOTAVAIL).
constexpr const char* kWineHostNotFound = "Host not found (11001)";
constexpr const char* kWineRefused = "Connection refused (10061)";
// The hosts file that Wine's DataBasePath names.
constexpr const char* kWineHostsFile = "C:\\windows\\system32\\drivers\\etc\\hosts";
// Windows' texts for ERROR_PATH_NOT_FOUND and ERROR_SHARING_VIOLATION, as
// Wine words them, with their numbers (Windows: "The system cannot find the
// path specified", "The process cannot access the file because it is being
// used by another process").
constexpr const char* kWinePathNotFound = "Path not found (3)";
constexpr const char* kWineSharingViolation = "Sharing violation (32)";

// The name of its Public Suffix List file that libpsl's Windows build records
// and psl_latest would load, relative to the working folder.
constexpr const char* kLibpslListFile = "../../src/libpsl/libpsl/src/../list/public_suffix_list.dat";

// How long Wine takes to start the tool beyond a native start.
constexpr std::chrono::milliseconds kWineStartUp{3000};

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

// A moment in UTC as the tool names it, "2026-12-16 21:05:03 UTC".
std::string UtcText(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// The local time "YYYY-MM-DD hh:mm:ss".
std::time_t LocalTime(const std::string& text) {
  std::tm local{};
  std::istringstream in(text);
  in >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) throw std::runtime_error("not a local time: " + text);
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// libfaketime, which stops the clock of the run at the row's time (its path
// found at configure time).
constexpr const char* kFakeTime = PARDALOX_FAKETIME;

// The local time a stamp names, or nothing when the line has none.
std::optional<std::time_t> StampTime(const std::string& line, std::string& rest) {
  // std::get_time reads the fields; the pattern holds them to their widths.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  std::tm local{};
  std::istringstream in(m.str());
  in >> std::get_time(&local, "%Y/%m/%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  local.tm_isdst = -1;
  rest = m.suffix();
  return std::mktime(&local);
}

// The text holds exactly the expected lines, each ended by a single line
// feed; every stamp is the local time of a moment within [from, to].
void ExpectLines(const std::string& what, const std::string& text, const std::vector<Line>& expected, std::time_t from,
                 std::time_t to) {
  SCOPED_TRACE(what);
  std::vector<std::string> lines;
  if (!text.empty()) {
    boost::split(lines, text, boost::is_any_of("\n"));
    // What follows the last line feed: nothing, when the text ends with one.
    EXPECT_EQ(lines.back(), "") << "does not end with a line feed:\n" << text;
    lines.pop_back();
  }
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

// Native rows run side by side, each test program in a network namespace of
// its own (ctest sets PARDALOX_E2E_OWN_LOOPBACK=1 on them where it can make
// one), so that each has port PARDALOX_E2E_PORT on a loopback of its own. A
// row whose upper time bound leaves less than a few seconds to spare is a
// timed row (tests NativeTimed/*): ctest runs it alone, as the load of other
// rows must not make it late.
bool Timed(const Scenario& s) { return s.below && *s.below - s.atLeast < 5s; }

const bool kOwnLoopback = [] {
  const char* const wanted = std::getenv("PARDALOX_E2E_OWN_LOOPBACK");
  if (wanted == nullptr || std::string(wanted) != "1") return false;
  // Before main, while this is the program's one thread: every thread and
  // process it starts later lives in the new namespace too.
  testsupport::EnterOwnLoopback();
  return true;
}();

enum class Rows { All, Untimed, Timed };

// Every row runs under both runners.
std::vector<Case> CasesFor(RunnerKind runner, Rows rows) {
  std::vector<Case> cases;
  for (const Scenario& s : Table()) {
    if (rows == Rows::All || (rows == Rows::Timed) == Timed(s)) cases.push_back({runner, s});
  }
  return cases;
}

class EndToEnd : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().runner == RunnerKind::Native) {
      runner_ = std::make_unique<NativeRunner>(
          Builds{PARDALOX_E2E_TOOL, PARDALOX_E2E_NXDOMAIN_TOOL, PARDALOX_E2E_RACE_TOOL}, PARDALOX_E2E_PORT);
    } else {
      runner_ = std::make_unique<WineRunner>(PARDALOX_WINE_TOOLS, PARDALOX_WINE_PORT);
    }
    if (const std::string why = runner_->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    scratch_ =
        fs::temp_directory_path() / ("pardalox-e2e-" + std::to_string(::getpid()) + "-" + GetParam().scenario.name);
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }

  void TearDown() override {
    // The peers and the DNS peer go before the namespace they live in.
    peer_.reset();
    dns_.reset();
    network_.reset();
    for (const auto& [file, text] : restoreFiles_) testsupport::WriteFile(file.string(), text);
    std::error_code ignored;
    for (const fs::path& file : removeFiles_) fs::remove(file, ignored);
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  // --- One step for each kind of row; a step skips the row when it cannot be made here.

  // The DNS rows: the race host is looked up through a DNS peer on
  // 127.0.0.1:53, in a private network and mount namespace of this thread's
  // own whose resolv.conf names only that peer. Everything started from here
  // on, the tool and its peers, lives in the namespace.
  void ResolveThroughDns(const Scenario& s) {
    if (const std::string why = testsupport::PrivateNetwork::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    // Wine makes a process's sockets in its server (wineserver), which runs
    // in the network namespace it was started in: the prefix's, outside the
    // row's; its lookups run in the tool's process, inside. So under Wine the
    // peers the tool connects to listen outside, where its sockets are, on
    // the same loopback addresses that the DNS peer names inside.
    if (GetParam().runner == RunnerKind::Wine && !s.race.empty()) {
      peer_.emplace(s.server, runner_->Port(), scratch_, s.race);
      // Wine's resolver is the host's, which reads the row's /etc/hosts; the
      // tool itself reads the Windows hosts file of the prefix, which
      // wineserver opens outside the row's mount namespace.
      if (!s.hostsFile.empty()) ListInThePrefixsHostsFile(s.hostsFile);
      if (Stopped()) return;
    }
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (const std::string& ip : s.hostsFile) hosts += ip + " " + kRaceHost + "\n";
    testsupport::WriteFile((scratch_ / "resolv.conf").string(), kDnsResolvConf);
    testsupport::WriteFile((scratch_ / "hosts").string(), hosts);
    network_.emplace((scratch_ / "resolv.conf").string(), (scratch_ / "hosts").string());
    dns_.emplace(kRaceHost, s.dns->a, s.dns->aaaa);
  }

  // Adds the race host to the hosts file of the Wine prefix for this row.
  void ListInThePrefixsHostsFile(const std::vector<std::string>& addresses) {
    const char* const prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    const fs::path file = fs::path(prefix) / "drive_c" / "windows" / "system32" / "drivers" / "etc" / "hosts";
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string original = testsupport::ReadFile(file);
    std::string text = original;
    if (!text.empty() && !text.ends_with('\n')) text += "\r\n";
    for (const std::string& ip : addresses) text += ip + " " + kRaceHost + "\r\n";
    restoreFiles_.emplace_back(file, original);
    testsupport::WriteFile(file.string(), text);
  }

  // The race rows: a hosts file of the row's own lists the race host's
  // addresses, bound over /etc/hosts for the tool alone; under Wine, whose
  // resolver reads that file, the prefix's hosts file, which the tool reads,
  // lists them too, as on Windows both are one file.
  void ResolveThroughHostsFile(const Scenario& s, Invocation& run) {
    // A private mount namespace is for root only.
    if (::geteuid() != 0) GTEST_SKIP() << "the race rows bind a hosts file of their own, which needs root";
    if (s.hostsFileBlocks) {
      // wineserver opens the prefix's files itself: a FIFO there would block
      // the server of every Wine process, not the tool's read.
      if (GetParam().runner == RunnerKind::Wine) GTEST_SKIP() << "a FIFO in the prefix would block wineserver";
      const fs::path fifo = scratch_ / "hosts-fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      WithHostsFile(run, fifo);
      return;
    }
    WithRaceHosts(run, s.race, scratch_);
    if (GetParam().runner == RunnerKind::Wine) {
      std::vector<std::string> addresses;
      for (const RaceAddress& a : s.race) addresses.push_back(a.ip);
      ListInThePrefixsHostsFile(addresses);
    }
  }

  // The rows with an OpenSSL configuration that would keep the tool from the
  // server, were it read.
  void PointAtARefusingOpensslConfiguration(Invocation& run, std::uint16_t port) {
    const fs::path config = scratch_ / "openssl.cnf";
    testsupport::WriteFile(config.string(), kSecurityLevel4Config);
    // The file does keep a program that reads it from this server.
    ASSERT_TRUE(OpensslClientConnects(port, std::nullopt));
    ASSERT_FALSE(OpensslClientConnects(port, config));
    run.options.env["OPENSSL_CONF"] = runner_->ToolPath(config);
  }

  // The clock rows: the tool's clock stands still at the row's time.
  void StopTheClock(const Scenario& s, Invocation& run) {
    // libfaketime's first clock call, made while clang's statically linked
    // sanitizer runtime is still starting, waits on itself for ever
    // (libfaketime issue 365); the g++ and clang builds run these rows.
    if (kAddressSanitizer && GetParam().runner == RunnerKind::Native) {
      GTEST_SKIP() << "libfaketime hangs in an AddressSanitizer build's start-up; "
                      "the g++ and clang builds run this row";
    }
    if (!fs::exists(kFakeTime)) FAIL() << "missing " << kFakeTime << ": install the Debian package libfaketime";
    run.options.env["LD_PRELOAD"] = kFakeTime;
    run.options.env["FAKETIME"] = *s.clock;
    run.options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  }

  // The rows of a system that cannot start a thread.
  void MakeThreadStartsFail(Invocation& run) {
    // Wine's own threads would fail too; Windows has no LD_PRELOAD.
    if (GetParam().runner == RunnerKind::Wine) GTEST_SKIP() << "LD_PRELOAD would reach Wine itself";
    // A sanitizer's pthread_create, linked into the tool, comes before any
    // preloaded one; the g++ and clang builds run this row.
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own pthread_create comes before a preloaded one";
    run.options.env["LD_PRELOAD"] = PARDALOX_NO_THREAD_START;
  }

  // The row of a planted Public Suffix List: the working folder is two
  // folders below scratch_, and the list is where the name that libpsl's
  // Windows build records (relative: scripts/windows/recipes/libpsl.sh)
  // leads from there, as Windows collapses its ".." steps. The list names the
  // race host's domain in its ICANN section, which makes its wildcard leaf
  // one over a public suffix.
  void PlantASuffixList(Invocation& run) {
    const fs::path work = scratch_ / "Users" / "user";
    const fs::path list = (work / kLibpslListFile).lexically_normal();
    // The folders of the name as it is, too, so that it leads to the list
    // however the system resolves it.
    fs::create_directories((work / kLibpslListFile).parent_path());
    fs::create_directories(list.parent_path());
    const std::string host = kRaceHost;
    const std::string domain = host.substr(host.find('.') + 1);
    testsupport::WriteFile(list.string(),
                           "// ===BEGIN ICANN DOMAINS===\ntest\n" + domain + "\n// ===END ICANN DOMAINS===\n");
    // The list is one that libpsl reads, and it does make the domain a
    // public suffix.
    psl_ctx_t* const planted = psl_load_file(list.c_str());
    ASSERT_NE(planted, nullptr) << list;
    EXPECT_EQ(psl_is_public_suffix2(planted, domain.c_str(), PSL_TYPE_ICANN), 1);
    psl_free(planted);
    run.options.cwd = work.string();
  }

  // The rows of a system whose memory has run out.
  void MakeLargeAllocationsFail(Invocation& run) {
    if (GetParam().runner == RunnerKind::Wine) GTEST_SKIP() << "LD_PRELOAD would reach Wine itself";
    // The sanitizer's malloc, linked into the tool, comes before a preloaded one.
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own malloc comes before a preloaded one";
    run.options.env["LD_PRELOAD"] = PARDALOX_NO_LARGE_ALLOCATION;
  }

  // Whether the row goes on after a step.
  bool Stopped() const { return IsSkipped() || HasFatalFailure(); }

  // --- Checks of one run.

  // The row's lines with the values of this run filled in.
  std::vector<Line> ExpectedLines(const Scenario& s, const Invocation& run) const { return Filled(s, run, s.lines); }

  // Lines of the row with the values of this run filled in.
  std::vector<Line> Filled(const Scenario& s, const Invocation& run, const std::vector<Line>& lines) const {
    const bool wine = GetParam().runner == RunnerKind::Wine;
    const std::uint16_t port = runner_->Port();
    std::string dial = "pardalox-e2e.invalid:443";
    if (s.build == Build::Probe) dial = "127.0.0.1:" + std::to_string(port);
    if (s.build == Build::Race) dial = std::string(kRaceHost) + ":" + std::to_string(port);
    const std::string url = "https://" + (dial.ends_with(":443") ? dial.substr(0, dial.size() - 4) : dial);
    const std::string lookup = s.dns ? LookupText(*s.dns, GetParam().runner) : std::string();
    // The genuine chain's anchor is the first certificate whose dates a
    // clock ten years ahead refuses.
    const X509* const anchor = testsupport::GenuineChain().back().x509.get();
    const std::pair<std::string, std::string> fills[] = {
        {"{url}", url},
        {"{dial}", dial},
        {"{log}", run.logText},
        {"{lookup}", lookup},
        {"{refused}", wine ? kWineRefused : "Connection refused"},
        {"{hostsFile}", wine ? kWineHostsFile : "/etc/hosts"},
        {"{port}", std::to_string(port)},
        {"{clock}", s.clock ? UtcText(LocalTime(*s.clock)) : ""},
        {"{validFrom}", UtcText(EpochOf(X509_get0_notBefore(anchor)))},
        {"{validUntil}", UtcText(EpochOf(X509_get0_notAfter(anchor)))},
        {"{noSuchPath}", wine ? kWinePathNotFound : "No such file or directory"},
        {"{sharingViolation}", kWineSharingViolation}};
    std::vector<Line> expected = lines;
    for (Line& line : expected) {
      for (const auto& [key, value] : fills) line.text = boost::algorithm::replace_all_copy(line.text, key, value);
    }
    return expected;
  }

  // The console, the log and standard error hold exactly the row's lines.
  void ExpectOutput(const Scenario& s, const Invocation& run, const testsupport::ProcessResult& r, std::time_t from,
                    std::time_t to) const {
    const std::vector<Line> expected = ExpectedLines(s, run);
    ExpectNoCarriageReturn("standard output", r.out);
    ExpectNoCarriageReturn("standard error", r.err);
    if (s.output == Output::StandardErrorOnly) {
      if (s.streams.err == Stream::Captured) ExpectLines("standard error", r.err, expected, from, to);
      EXPECT_EQ(r.out, "");
      if (s.atTheLogsName == AtTheLogsName::EarlierLog) {
        EXPECT_FALSE(fs::exists(run.logFile)) << run.logFile;
      }
      return;
    }
    ASSERT_TRUE(fs::exists(run.logFile)) << run.logFile;
    const std::string log = testsupport::ReadFile(run.logFile);
    ExpectNoCarriageReturn("the log", log);
    ExpectLines("the log", log, expected, from, to);
    if (s.streams.out == Stream::Captured) {
      EXPECT_EQ(r.out, log) << "console and log differ";
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (s.during == During::SecondRun) {
      ExpectLines("the second run", r.err, Filled(s, run, s.secondRun), from, to);
    } else {
      EXPECT_EQ(r.err, "");
    }
    if (s.streams.out == Stream::Terminal) ExpectLines("the terminal", Shown(r.terminal), expected, from, to);
  }

  // What the peers saw, and how long the run took.
  void ExpectPeersAndTime(const Scenario& s, const testsupport::ProcessResult& r) {
    if (s.accepted) {
      EXPECT_EQ(peer_->Accepted(), s.accepted);
    }
    if (s.requests) {
      EXPECT_EQ(peer_->Requests(), s.requests);
    }
    // The run's time, for the test report (--gtest_output=xml).
    RecordProperty("elapsed_ms", std::to_string(r.elapsed.count()));
    EXPECT_GE(r.elapsed, s.atLeast);
    if (s.below) {
      EXPECT_LT(r.elapsed, *s.below + (GetParam().runner == RunnerKind::Wine ? kWineStartUp : 0ms));
    }
  }

  std::unique_ptr<Runner> runner_;
  fs::path scratch_;
  std::optional<testsupport::PrivateNetwork> network_;
  std::optional<testsupport::DnsPeer> dns_;
  std::optional<Peer> peer_;
  std::vector<std::pair<fs::path, std::string>> restoreFiles_;  // with their text before the row
  std::vector<fs::path> removeFiles_;                           // made by the row where a later row looks
};

TEST_P(EndToEnd, Run) {
  const Scenario& s = GetParam().scenario;
  const std::uint16_t port = runner_->Port();
  Invocation run = runner_->Invoke(s, scratch_);
  run.options.cwd = scratch_.string();
  std::string command = run.program;
  for (const std::string& arg : run.options.args) command += " " + arg;
  SCOPED_TRACE(command);
  if ((s.during != During::Nothing || s.atTheLogsName != AtTheLogsName::EarlierLog) &&
      GetParam().runner == RunnerKind::Native) {
    GTEST_SKIP() << "a row of the Windows build, under Wine";
  }
  if (s.output == Output::ConsoleAndLog) {
    // Junk from an earlier run, longer than any run writes: the run truncates it.
    testsupport::WriteFile(run.logFile.string(), std::string(8192, 'x') + "\nlines of an earlier run\n");
  }
  // Another file, of which a second name stands at the log's.
  const fs::path linked = scratch_ / "another-users-file";
  const std::string linkedText = "a file that the tool must leave alone\n";
  if (s.atTheLogsName == AtTheLogsName::HardLink) {
    testsupport::WriteFile(linked.string(), linkedText);
    fs::create_directories(run.logFile.parent_path());
    fs::remove(run.logFile);
    fs::create_hard_link(linked, run.logFile);
    removeFiles_.push_back(run.logFile);
  }
  if (s.timeZone) run.options.env["TZ"] = *s.timeZone;

  if (s.dns) {
    ResolveThroughDns(s);
  } else if (s.build == Build::Race) {
    ResolveThroughHostsFile(s, run);
  }
  if (Stopped()) return;
  if (!peer_) peer_.emplace(s.server, port, scratch_, s.race);
  if (s.refusingOpensslConf) PointAtARefusingOpensslConfiguration(run, port);
  if (s.clock) StopTheClock(s, run);
  if (s.threadsCannotStart) MakeThreadStartsFail(run);
  if (s.plantedSuffixList) PlantASuffixList(run);
  if (s.largeAllocationsFail) MakeLargeAllocationsFail(run);
  if (Stopped()) return;

  std::time_t from = std::time(nullptr);
  const testsupport::ProcessResult r = testsupport::RunProcess(run.program, run.options);
  std::time_t to = std::time(nullptr);
  if (s.clock) from = to = LocalTime(*s.clock);
  peer_->Stop();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, s.exitStatus);
  {
    // The stamps are read in the zone the tool was given.
    std::optional<testsupport::ScopedEnv> zone;
    if (s.timeZone) zone.emplace("TZ", s.timeZone);
    ::tzset();
    ExpectOutput(s, run, r, from, to);
  }
  ::tzset();
  if (s.atTheLogsName == AtTheLogsName::HardLink) {
    EXPECT_EQ(testsupport::ReadFile(linked), linkedText);
    EXPECT_TRUE(fs::equivalent(linked, run.logFile));
  }
  ExpectPeersAndTime(s, r);
  if (dns_) {
    const int queries = dns_->Queries(testsupport::DnsPeer::kA) + dns_->Queries(testsupport::DnsPeer::kAaaa);
    // For the test report (--gtest_output=xml).
    RecordProperty("dns_queries_a", std::to_string(dns_->Queries(testsupport::DnsPeer::kA)));
    RecordProperty("dns_queries_aaaa", std::to_string(dns_->Queries(testsupport::DnsPeer::kAaaa)));
    if (s.dnsQueries) {
      EXPECT_EQ(queries, *s.dnsQueries);
    }
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.scenario.name; }

INSTANTIATE_TEST_SUITE_P(Native, EndToEnd, testing::ValuesIn(CasesFor(RunnerKind::Native, Rows::Untimed)), CaseName);
INSTANTIATE_TEST_SUITE_P(NativeTimed, EndToEnd, testing::ValuesIn(CasesFor(RunnerKind::Native, Rows::Timed)), CaseName);
INSTANTIATE_TEST_SUITE_P(Wine, EndToEnd, testing::ValuesIn(CasesFor(RunnerKind::Wine, Rows::All)), CaseName);

}  // namespace
