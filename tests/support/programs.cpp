/*
 * Checks that a program can be run before a test starts it, and turns its absence into one thrown
 * line. A name with a slash is tested as a path; another is tried in the directories of PATH. On a
 * miss, the table behind PARDALOX_PACKAGES_TSV is searched by base name, which picks one of two
 * messages.
 */
#include "tests/support/programs.h"

#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

bool Runnable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool Found(const std::string& program) {
  if (program.find('/') != std::string::npos) return Runnable(program);
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  // An unset PATH splits into a single empty entry, which the loop skips, so nothing is found.
  boost::split(dirs, std::string(path ? path : ""), boost::is_any_of(":"));
  for (const std::string& dir : dirs) {
    if (!dir.empty() && Runnable(std::filesystem::path(dir) / program)) return true;
  }
  return false;
}

// The package whose programs column in scripts/packages.tsv names program.
std::string PackageOf(const std::string& program) {
  // Compared without its directory, so /usr/bin/openssl is looked up as openssl.
  const std::string name = std::filesystem::path(program).filename().string();
  std::ifstream table(PARDALOX_PACKAGES_TSV);
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> columns;
    boost::split(columns, line, boost::is_any_of("\t"));
    if (columns.size() < 2) continue;
    std::vector<std::string> programs;
    boost::split(programs, columns[1], boost::is_any_of(","));
    // Names must match exactly, blanks included; the first matching row wins.
    for (const std::string& p : programs) {
      if (p == name) return columns[0];
    }
  }
  return {};
}

}  // namespace

void RequireProgram(const std::string& program) {
  if (Found(program)) return;
  const std::string package = PackageOf(program);
  if (package.empty()) {
    throw std::runtime_error("missing program " + program + ", which no package of scripts/packages.tsv names");
  }
  throw std::runtime_error("missing program " + program + ": install the Debian package " + package +
                           " (bash scripts/setup.sh)");
}

}  // namespace testsupport
