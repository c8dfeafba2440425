#pragma once

// One row of the end-to-end table (tests/e2e_test.cpp): which server answers
// on 127.0.0.1 (or, for the race build, which peers answer on the addresses
// its name resolves to), which build runs, what SystemRoot is, how the
// standard streams are attached, the exact lines with their timestamp rule,
// the exit status and what else must hold. The race host is
// PARDALOX_TEST_RACE_HOST, defined by the end-to-end target.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dns_peer.h"
#include "tests/support/subprocess.h"

namespace testsupport::e2e {

enum class Server {
  None,
  Genuine,         // the chain under the pinned test anchor, answering 200 on every connection
  Interceptor,     // an inspection appliance's own chain, answering 200
  Status503,       // the genuine chain, answering 503
  LargeBody,       // the genuine chain, answering 200 with a body of 2 MiB
  Renegotiating,   // TLS 1.2, the genuine chain; asks for a new handshake with an interceptor's chain
  Switching,       // the genuine chain, answering 101 Switching Protocols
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
inline constexpr const char* kRaceHost = PARDALOX_TEST_RACE_HOST;
enum class Answer {
  Genuine,    // the genuine chain, answering 200
  Wildcard,   // the genuine chain with a leaf for *. and the race host's domain, answering 200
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
  DnsReply a;
  DnsReply aaaa;
};

enum class SystemRoot {
  Given,  // an existing Windows directory; under Wine the one Wine sets
  Empty,
  Unset,
  NonAscii,  // an existing directory named in Latin and Cyrillic letters
  Missing,   // a directory that does not exist
};

enum class Output { ConsoleAndLog, StandardErrorOnly };

// What happens while the tool runs, once its log holds the line of its first
// attempt (under Wine only, through tests/windows/during_run.cpp).
enum class During {
  Nothing,
  CtrlC,      // Ctrl+C reaches the tool's console
  SecondRun,  // the tool is started a second time and runs to its end; then the first run is ended
};

// What stands at the log's name before the run.
enum class AtTheLogsName {
  EarlierLog,  // an earlier run's log (with ConsoleAndLog), or nothing
  HardLink,    // a second name of another file, which must stay untouched (the Windows build's rule)
};

struct Line {
  enum Rule {
    Stamped,        // timestamp, then exactly the text
    StampedPrefix,  // timestamp, then the text and anything after it
    Bare,           // exactly the text, no timestamp
  } rule;
  std::string text;  // {url}: the URL the build probes; {log}: the log path as the tool names it
};

inline Line Stamped(std::string text) { return {Line::Stamped, std::move(text)}; }
inline Line StampedPrefix(std::string text) { return {Line::StampedPrefix, std::move(text)}; }
inline Line Bare(std::string text) { return {Line::Bare, std::move(text)}; }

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
  // With dns: the addresses that the row's hosts file lists for kRaceHost
  // (under Wine, the prefix's hosts file too), and the queries for the name
  // the DNS peer must have seen, A and AAAA together.
  std::vector<std::string> hostsFile;
  std::optional<int> dnsQueries;
  // With Build::Race and no dns: the hosts file is a FIFO that no one ever
  // writes to, whose read blocks (natively only).
  bool hostsFileBlocks = false;
  // The tool cannot start a thread: every pthread_create fails (natively only).
  bool threadsCannotStart = false;
  // The tool's memory has run out: every allocation of 1 MiB or more fails
  // (natively only).
  bool largeAllocationsFail = false;
  // OPENSSL_CONF names a file that would keep the tool from the server: the
  // tool must not read it.
  bool refusingOpensslConf = false;
  // The tool's clock stands still at this local time ("YYYY-MM-DD hh:mm:ss",
  // through libfaketime); its timers keep the real monotonic clock.
  std::optional<std::string> clock;
  // TZ for the tool; its stamps must be the local time of that zone, which
  // on Windows is Windows' own (under Wine, the zone TZ names).
  std::optional<std::string> timeZone;
  During during = During::Nothing;
  // With During::SecondRun: the second run's lines, on standard error (its
  // exit status is the row's); the row's lines are the first run's.
  std::vector<Line> secondRun;
  AtTheLogsName atTheLogsName = AtTheLogsName::EarlierLog;
  // A Public Suffix List that names the race host's domain in its ICANN
  // section (so that a wildcard leaf for it would cover a public suffix),
  // planted where libpsl's Windows build would look for its list file,
  // relative to the working folder.
  bool plantedSuffixList = false;
};

}  // namespace testsupport::e2e
