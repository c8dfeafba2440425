#pragma once

// How the end-to-end table starts the tool for one row: natively, a Linux
// test build, or under Wine, a Windows test build in the prefix of the
// wine_prefix test fixture, and where the run's log goes in each case.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/e2e_scenario.h"
#include "tests/support/subprocess.h"

namespace testsupport::e2e {

// How one run is started, and where its log goes.
struct Invocation {
  std::string program;
  ProcessOptions options;
  std::string logText;            // the log path as the tool names it
  std::filesystem::path logFile;  // that file, here
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Why this runner cannot run here; empty when it can.
  virtual std::string Unavailable() const { return ""; }
  virtual std::uint16_t Port() const = 0;
  virtual Invocation Invoke(const Scenario& s, const std::filesystem::path& scratch) const = 0;
  // A file of this machine as the tool names it.
  virtual std::string ToolPath(const std::filesystem::path& file) const { return file.string(); }
};

// The executables of the three test builds.
struct Builds {
  std::filesystem::path probe;
  std::filesystem::path nxdomain;
  std::filesystem::path race;
};

// The Linux test builds, with SystemRoot in their environment.
class NativeRunner final : public Runner {
 public:
  NativeRunner(Builds builds, std::uint16_t port) : builds_(std::move(builds)), port_(port) {}
  std::uint16_t Port() const override { return port_; }
  Invocation Invoke(const Scenario& s, const std::filesystem::path& scratch) const override;

 private:
  Builds builds_;
  std::uint16_t port_;
};

// The Windows test builds in tools (with the launchers that scripts/windows
// builds beside them) under Wine. The prefix and the rest of Wine's
// environment come from the test's own environment, which CTest sets for the
// Wine rows (tests/CMakeLists.txt). PARDALOX_WINE_EXE in the environment
// names another executable with the settings of the probing test build to run
// in its place.
class WineRunner final : public Runner {
 public:
  WineRunner(std::filesystem::path tools, std::uint16_t port) : tools_(std::move(tools)), port_(port) {}
  std::string Unavailable() const override;
  std::uint16_t Port() const override { return port_; }
  Invocation Invoke(const Scenario& s, const std::filesystem::path& scratch) const override;
  // Wine maps the Unix root to drive Z:.
  std::string ToolPath(const std::filesystem::path& unixPath) const override;

 private:
  std::filesystem::path tools_;
  std::uint16_t port_;
};

// Makes the invocation run with a hosts file of its own that resolves
// kRaceHost to the race addresses, in order: in a private mount namespace,
// where the file is bound over /etc/hosts for the tool (and Wine) alone.
// Needs root.
void WithRaceHosts(Invocation& run, const std::vector<RaceAddress>& race, const std::filesystem::path& scratch);

// Makes the invocation run with file (of any type: a FIFO too) bound over
// /etc/hosts, as WithRaceHosts does.
void WithHostsFile(Invocation& run, const std::filesystem::path& file);

}  // namespace testsupport::e2e
