// TestPardaloxConnection: tells whether this machine reaches the Pardalox
// service over HTTPS, and whether the TLS connection ends at the Pardalox
// server rather than at a device in between that presents certificates of
// its own. Exit status 0 on success, 1 on any failure.

#include <exception>
#include <string>

#include "platform/exception_text.h"
#include "platform/openssl_init.h"
#include "platform/process.h"
#include "platform/process_logger.h"
#include "testpardaloxconn/pinned_dialer.h"
#include "testpardaloxconn/probe.h"
#include "testpardaloxconn/run_log.h"
#include "testpardaloxconn/settings.h"

namespace pardalox {

namespace {

// The run log of this process: filled by Run, it lives until the process
// ends. Nothing outside this file reaches it.
Logger logger;

struct CloseLogOnReturn {
  CloseLogOnReturn() = default;
  CloseLogOnReturn(const CloseLogOnReturn&) = delete;
  CloseLogOnReturn& operator=(const CloseLogOnReturn&) = delete;
  ~CloseLogOnReturn() { logger.Close(); }
};

// The probe's verdict. The probe reports its failures as values; anything it
// throws all the same (memory that ran out) is a failure with its text.
platform::Error Probe(GetRequest_t& request) {
  try {
    return request.GetRequest().second;
  } catch (const std::exception& e) {
    return platform::Error::New(platform::ExceptionText(e));
  }
}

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

  GetRequest_t request{.Uri = url, .numTries = 0};
  const platform::Error err = Probe(request);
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
  try {
    return pardalox::Run();
  } catch (const std::exception& e) {
    // The last guard, for what happens outside the probe: one line, exit 1.
    platform::processlog::Fatal(platform::ExceptionText(e));
  }
}
