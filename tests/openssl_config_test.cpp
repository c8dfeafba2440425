// The tool reads no OpenSSL configuration. A configuration file that raises
// the security level to 4 (192-bit keys) keeps a program that loads it
// (openssl s_client) from a server whose keys are P-256 (128 bits); the built
// tool, run as a user would with OPENSSL_CONF naming that file, connects all
// the same. (A raised MinProtocol would prove nothing here: the TLS client's
// context sets its own minimum version over the configuration's.)

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/cert_factory.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Cert;
using testsupport::CertSpec;

constexpr const char* kRaiseSecurityLevelTo4 = R"(openssl_conf = openssl_init

[openssl_init]
ssl_conf = ssl_configuration

[ssl_configuration]
system_default = tls_system_default

[tls_system_default]
CipherString = DEFAULT@SECLEVEL=4
)";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The exit status of `openssl s_client` connecting to 127.0.0.1:port with
// OPENSSL_CONF set to config (unset when none): 0 once the handshake is done.
int SClientStatus(std::uint16_t port, const std::optional<std::string>& config, const std::string& logPath) {
  const std::string environment = config ? "OPENSSL_CONF=" + Quoted(*config) : "-u OPENSSL_CONF";
  const std::string command = "env " + environment + " timeout 20 " + Quoted(PARDALOX_OPENSSL) +
                              " s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null >" +
                              Quoted(logPath) + " 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OpenSslConfig : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pardalox-openssl-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(OpenSslConfig, AConfigurationFileThatRefusesTheServerChangesNothingForTheTool) {
  CertSpec ca{.commonName = "Pardalox Test Anchor", .isCA = true};
  const Cert anchor = testsupport::SelfSigned(ca, testsupport::LoadKeyPem(PARDALOX_TEST_ANCHOR_KEY));
  CertSpec leafSpec{.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}, .extendedKeyUsage = {"serverAuth"}};
  const Cert leaf = testsupport::Issue(leafSpec, testsupport::GenerateKey(), anchor);
  const std::string certPath = (dir_ / "leaf.pem").string();
  const std::string keyPath = (dir_ / "leaf-key.pem").string();
  const std::string chainPath = (dir_ / "chain.pem").string();
  const std::string config = (dir_ / "openssl.cnf").string();
  testsupport::WritePem(certPath, {leaf});
  testsupport::WriteKeyPem(keyPath, leaf.key);
  testsupport::WritePem(chainPath, {anchor});
  std::ofstream(config) << kRaiseSecurityLevelTo4;

  const testsupport::BackgroundProcess server(
      {PARDALOX_OPENSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(PARDALOX_E2E_PORT), "-cert", certPath,
       "-key", keyPath, "-cert_chain", chainPath, "-www", "-quiet"},
      (dir_ / "s_server.log").string());
  ASSERT_TRUE(server.WaitForPort(PARDALOX_E2E_PORT, 10s));

  // The file is read by a program that loads OpenSSL's configuration, and it
  // does keep that program from this server.
  const std::string clientLog = (dir_ / "s_client.log").string();
  EXPECT_EQ(SClientStatus(PARDALOX_E2E_PORT, std::nullopt, clientLog), 0) << testsupport::ReadFile(clientLog);
  EXPECT_NE(SClientStatus(PARDALOX_E2E_PORT, config, clientLog), 0) << testsupport::ReadFile(clientLog);

  for (const std::optional<std::string>& openSslConf : {std::optional<std::string>(), std::optional(config)}) {
    SCOPED_TRACE(openSslConf ? "OPENSSL_CONF=" + *openSslConf : "OPENSSL_CONF unset");
    testsupport::ProcessOptions options;
    options.cwd = dir_.string();
    options.env["SystemRoot"] = (dir_ / "Windows").string();
    options.env["OPENSSL_CONF"] = openSslConf;
    const testsupport::ProcessResult r = testsupport::RunProcess(PARDALOX_E2E_TOOL, options);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string success = " - Connection Successful.\n";
    EXPECT_TRUE(r.out.size() > success.size() && r.out.ends_with(success)) << r.out;
  }
}

}  // namespace
