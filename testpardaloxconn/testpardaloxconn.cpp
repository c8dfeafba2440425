// TestPardaloxConnection: tells whether this machine reaches the Pardalox
// service over HTTPS, and whether the TLS connection ends at the Pardalox
// server rather than at a device in between that presents certificates of
// its own. Exit status 0 on success, 1 on any failure.

#include <string>

#include "platform/openssl_init.h"
#include "platform/process.h"
#include "platform/process_logger.h"
#include "testpardaloxconn/pinned_dialer.h"
#include "testpardaloxconn/probe.h"
#include "testpardaloxconn/run_log.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

// The run log of this process.
Logger logger;

namespace {

struct CloseLogOnReturn {
  CloseLogOnReturn() = default;
  CloseLogOnReturn(const CloseLogOnReturn&) = delete;
  CloseLogOnReturn& operator=(const CloseLogOnReturn&) = delete;
  ~CloseLogOnReturn() { logger.Close(); }
};

int Run() {
  platform::IgnoreBrokenPipe();
  platform::FailOnConsoleInterrupt();

  logger.LogFile = findTempDir() + "\\TestPardaloxConnection.log";
  if (const platform::Error err = logger.Init()) platform::processlog::Fatal(err.Text());
  const CloseLogOnReturn closeLog;

  const std::string url(serverURL);
  logger.Debug("Tool for testing connection to " + url);
  logger.Debug("Version: " + std::string(toolVersion));
  logger.Debug("Log file: " + logger.LogFile);
  logger.Debug("Attempting to connect to " + url + "...");

  GetRequest_t request{.Uri = url, .numTries = 0, .body = {}};
  const auto [body, err] = request.GetRequest();
  if (!err) {
    logger.Debug("Connection Successful.");
    return 0;
  }

  std::string message;
  if (err.Is(errCertMismatch)) {
    message = "ERROR: Certificate mismatch.\n\tPlease see the following for details: " +
              std::string(packetInspectionArticleURL);
  } else {
    message = "ERROR: " + err.Text();
  }
  logger.Debug("Connection failed");
  logger.Error(message);
  platform::ExitProcess(1);
}

}  // namespace
}  // namespace pardalox

int main() {
  platform::OpenClosedStandardStreams();
  platform::InitOpenSsl();
  return pardalox::Run();
}
