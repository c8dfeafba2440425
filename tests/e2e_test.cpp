// Runs the built tool as a user would: no arguments, SystemRoot pointing into
// a scratch folder, against a TLS server on 127.0.0.1 at the port built into
// the test build. Checks every line, the log file and the exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cert_factory.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Cert;
using testsupport::CertSpec;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TlsTestServer;

const std::string kServerUrl = "https://127.0.0.1:" + std::to_string(PARDALOX_E2E_PORT);
const std::string kHelpEnd = ") to the Pardalox Team at " PARDALOX_TEST_SUPPORT_EMAIL;
const std::regex kTimestamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on line feeds; the text must end with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

// The line without its timestamp; fails the test when the stamp is missing.
std::string Unstamped(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, kTimestamp)) {
    ADD_FAILURE() << "no timestamp: " << line;
    return line;
  }
  return m.suffix();
}

testsupport::ConnectionPlan Serving(std::vector<Cert> chain, int status) {
  testsupport::ConnectionPlan plan;
  plan.presented.leafKey = chain.front().key;
  plan.presented.chain = std::move(chain);
  plan.handler = [status](const RecordedRequest&) { return Reply{.status = status, .body = "pardalox"}; };
  return plan;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pardalox-e2e-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    systemRoot_ = (dir_ / "Windows").string();
    // On this platform the backslashes are part of the file name: the log
    // lands in dir_ under the name "Windows\temp\TestPardaloxConnection.log".
    logPath_ = systemRoot_ + "\\temp\\TestPardaloxConnection.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static const std::vector<Cert>& GenuineChain() {
    static const std::vector<Cert> chain = [] {
      CertSpec ca{.commonName = "Pardalox Test Anchor", .isCA = true};
      const Cert anchor = testsupport::SelfSigned(ca, testsupport::LoadKeyPem(PARDALOX_TEST_ANCHOR_KEY));
      CertSpec leaf{.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}, .extendedKeyUsage = {"serverAuth"}};
      return std::vector<Cert>{testsupport::Issue(leaf, testsupport::GenerateKey(), anchor), anchor};
    }();
    return chain;
  }

  static const std::vector<Cert>& InterceptorChain() {
    static const std::vector<Cert> chain = [] {
      CertSpec ca{.commonName = "Inspection Appliance CA", .isCA = true};
      const Cert root = testsupport::SelfSigned(ca, testsupport::GenerateKey());
      CertSpec leaf{.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}, .extendedKeyUsage = {"serverAuth"}};
      return std::vector<Cert>{testsupport::Issue(leaf, testsupport::GenerateKey(), root), root};
    }();
    return chain;
  }

  ProcessResult RunTool(const char* tool = PARDALOX_E2E_TOOL,
                        testsupport::StdoutMode mode = testsupport::StdoutMode::Captured) {
    ProcessOptions options;
    options.cwd = dir_.string();
    options.env["SystemRoot"] = systemRoot_;
    options.stdoutMode = mode;
    return testsupport::RunProcess(tool, options);
  }

  // The four opening lines, unstamped, for a log at logPath.
  static std::vector<std::string> Opening(const std::string& url, const std::string& logPath) {
    return {"- Tool for testing connection to " + url, "- Version: 1.2.0 (14 March 2019)",
            "- Log file: " + logPath, "- Attempting to connect to " + url + "..."};
  }

  std::vector<std::string> ConsoleMatchesLog(const ProcessResult& r) {
    EXPECT_EQ(r.out, ReadAll(logPath_)) << "console and log differ";
    EXPECT_EQ(r.err, "");
    return Lines(r.out);
  }

  std::filesystem::path dir_;
  std::string systemRoot_;
  std::string logPath_;
};

TEST_F(EndToEnd, SuccessWritesFiveLinesAndReplacesAnOldLog) {
  {
    std::ofstream old(logPath_);
    old << std::string(4096, 'x') << "\nlines of an earlier run\n";
  }
  TlsTestServer server({Serving(GenuineChain(), 200)}, PARDALOX_E2E_PORT);
  const ProcessResult r = RunTool();
  EXPECT_EQ(r.exitCode, 0);
  const auto lines = ConsoleMatchesLog(r);
  std::vector<std::string> expected = Opening(kServerUrl, logPath_);
  expected.push_back("- Connection Successful.");
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Unstamped(lines[i]), expected[i]);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(EndToEnd, CertificateMismatchPointsToThePacketInspectionArticle) {
  TlsTestServer server({Serving(InterceptorChain(), 200)}, PARDALOX_E2E_PORT, /*repeatLast=*/true);
  const ProcessResult r = RunTool();
  EXPECT_EQ(r.exitCode, 1);
  const auto lines = ConsoleMatchesLog(r);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  const auto opening = Opening(kServerUrl, logPath_);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Unstamped(lines[i]), opening[i]);
  EXPECT_EQ(Unstamped(lines[4]), "- Connection failed");
  EXPECT_EQ(Unstamped(lines[5]), "- ERROR: Certificate mismatch.");
  EXPECT_EQ(lines[6], "\tPlease see the following for details: https://" PARDALOX_TEST_SUPPORT_HOST
                      "/article/60-packetinspection");
  EXPECT_EQ(Unstamped(lines[7]), "- For help, please send the log (" + logPath_ + kHelpEnd);
  EXPECT_EQ(server.AcceptedConnections(), 3);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(EndToEnd, ServerErrorStatusIsReportedWithAnEmptyLine) {
  TlsTestServer server({Serving(GenuineChain(), 503)}, PARDALOX_E2E_PORT);
  const ProcessResult r = RunTool();
  EXPECT_EQ(r.exitCode, 1);
  const auto lines = ConsoleMatchesLog(r);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(Unstamped(lines[4]), "- Connection failed");
  EXPECT_EQ(Unstamped(lines[5]), "- ERROR: unexpected status code: 503; []");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(Unstamped(lines[7]), "- For help, please send the log (" + logPath_ + kHelpEnd);
  EXPECT_EQ(server.AcceptedConnections(), 1);
}

TEST_F(EndToEnd, NameLookupFailureReportsTheClientsError) {
  const ProcessResult r = RunTool(PARDALOX_E2E_NXDOMAIN_TOOL);
  EXPECT_EQ(r.exitCode, 1);
  const auto lines = ConsoleMatchesLog(r);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  const auto opening = Opening("https://pardalox-e2e.invalid", logPath_);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Unstamped(lines[i]), opening[i]);
  EXPECT_EQ(Unstamped(lines[4]), "- Connection failed");
  EXPECT_EQ(Unstamped(lines[5]).rfind(
                "- ERROR: Get \"https://pardalox-e2e.invalid\": dial tcp pardalox-e2e.invalid:443: "
                "lookup pardalox-e2e.invalid: ",
                0),
            0u)
      << lines[5];
  EXPECT_EQ(Unstamped(lines[6]), "- For help, please send the log (" + logPath_ + kHelpEnd);
  // Three attempts with two pauses of two seconds between them.
  EXPECT_GE(r.elapsed, 4s);
}

TEST_F(EndToEnd, UnopenableLogIsOneLineOnStandardError) {
  systemRoot_ = (dir_ / "missing" / "Windows").string();
  const ProcessResult r = RunTool();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(Unstamped(lines[0]), "error opening log file: open " + systemRoot_ +
                                     "\\temp\\TestPardaloxConnection.log: No such file or directory");
}

TEST_F(EndToEnd, WithoutSystemRootTheLogGoesToTheDefaultWindowsTemp) {
  TlsTestServer server({Serving(GenuineChain(), 200)}, PARDALOX_E2E_PORT);
  ProcessOptions options;
  options.cwd = dir_.string();
  options.env["SystemRoot"] = std::nullopt;
  const ProcessResult r = testsupport::RunProcess(PARDALOX_E2E_TOOL, options);
  EXPECT_EQ(r.exitCode, 0);
  const std::string fallback = "c:\\windows\\temp\\TestPardaloxConnection.log";
  EXPECT_EQ(r.out, ReadAll(dir_ / fallback));
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(Unstamped(lines[2]), "- Log file: " + fallback);
}

TEST_F(EndToEnd, AFailingConsoleCostsTheLogNothing) {
  for (const auto mode : {testsupport::StdoutMode::DevFull, testsupport::StdoutMode::BrokenPipe}) {
    SCOPED_TRACE(mode == testsupport::StdoutMode::DevFull ? "/dev/full" : "broken pipe");
    TlsTestServer server({Serving(GenuineChain(), 503)}, PARDALOX_E2E_PORT);
    const ProcessResult r = RunTool(PARDALOX_E2E_TOOL, mode);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = Lines(ReadAll(logPath_));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(Unstamped(lines[5]), "- ERROR: unexpected status code: 503; []");
    EXPECT_EQ(Unstamped(lines[7]), "- For help, please send the log (" + logPath_ + kHelpEnd);
  }
}

TEST_F(EndToEnd, AServerThatNeverAnswersEndsTheRunWithinItsTimeBound) {
  // Three attempts of at most 30 s each, two pauses of 2 s: about 94 s.
  testsupport::RawTlsPeer peer(
      [](testsupport::RawConnection& c) {
        if (c.Handshake(GenuineChain()) && !c.ReadRequestHead().empty()) c.Hold();
      },
      PARDALOX_E2E_PORT);
  const ProcessResult r = RunTool();
  peer.Stop();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_GE(r.elapsed, 94s);
  EXPECT_LT(r.elapsed, 100s);
  EXPECT_EQ(peer.Accepted(), 3);
  const auto lines = ConsoleMatchesLog(r);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(Unstamped(lines[5]), "- ERROR: Get \"" + kServerUrl + "\": reading response: The socket was closed due to a timeout");
}

TEST_F(EndToEnd, SucceedsAgainstOpensslSServer) {
  // An outside peer: OpenSSL's own test server, presenting the genuine chain.
  const std::vector<Cert>& chain = GenuineChain();
  const std::string certPath = (dir_ / "leaf.pem").string();
  const std::string keyPath = (dir_ / "leaf-key.pem").string();
  const std::string chainPath = (dir_ / "chain.pem").string();
  testsupport::WritePem(certPath, {chain[0]});
  testsupport::WriteKeyPem(keyPath, chain[0].key);
  testsupport::WritePem(chainPath, {chain[1]});
  const testsupport::BackgroundProcess server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(PARDALOX_E2E_PORT), "-cert", certPath, "-key",
       keyPath, "-cert_chain", chainPath, "-www", "-quiet"},
      (dir_ / "s_server.log").string());
  ASSERT_TRUE(server.WaitForPort(PARDALOX_E2E_PORT, 10s));

  const ProcessResult r = RunTool();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const auto lines = ConsoleMatchesLog(r);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(Unstamped(lines[4]), "- Connection Successful.");
}

}  // namespace
