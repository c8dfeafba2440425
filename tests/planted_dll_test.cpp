// The planted-DLL row of the Wine table: DLLs dropped beside the tool (as a
// web page may drop them into a Downloads folder) never run inside it, and
// the tool still gives its verdict. A marker DLL (tests/windows/
// planted_marker.cpp) goes into the tool's folder under every name outside
// the KnownDLLs that a run of the tool loads, with Wine told to prefer a DLL
// of that name from disk over its own ("n,b": Wine's default is the other
// way round; the order Windows uses for names outside the KnownDLLs). A
// marker that runs leaves <name>.loaded beside itself.
//
// The control, in the same test: a program without the DLL search guard
// (tests/windows/unguarded_probe.cpp) that loads what the tool loads does
// run planted DLLs, so the row can fail.
//
// Under Wine, with the tool's settings of the probing test build (or the
// executable that PARDALOX_WINE_EXE names, such as the signed release), in
// the prefix of the wine_prefix fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/e2e_peers.h"
#include "tests/support/e2e_runners.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport::e2e;

// The DLLs outside the KnownDLLs that a run of the tool loaded before its
// entry point guarded the DLL search (WINEDEBUG=+loaddll, Wine 8.0, the
// probing test build of the previous commit against the genuine server):
//   version and win32u (and gdi32, imm32: KnownDLLs) at start-up, for its
//     static import of USER32;
//   bcrypt, crypt32 and rsaenh, and USER32 again with zlib1, on the first
//     random number, through the crypto provider that CryptAcquireContextW
//     loads (libssp's canary, then OpenSSL's random source).
// Not planted: kernelbase and ucrtbase, which the static imports (KERNEL32,
// msvcrt) import; Windows maps them from \KnownDlls with those, while Wine
// looks them up on disk, before any code of the program runs, which no entry
// point can change.
const std::vector<std::string> kPlanted = {"bcrypt", "crypt32", "rsaenh", "version", "win32u", "zlib1"};

// The control plants the same but win32u: a stand-in for it runs, but then
// stops a program that imports USER32 at start-up (gdi32 finds none of its
// imports in it) before the program draws a random number, which the control
// is there to show as well.
const std::vector<std::string> kPlantedForTheProbe = {"bcrypt", "crypt32", "rsaenh", "version", "zlib1"};

// What runs in the unguarded probe: all of them but rsaenh, which Wine loads
// by its full path in System32.
const std::vector<std::string> kRunInTheProbe = {"bcrypt", "crypt32", "version", "zlib1"};

// Where the Windows test builds are; see tests/CMakeLists.txt.
#ifndef PARDALOX_WINE_TOOLS
#define PARDALOX_WINE_TOOLS ""
#define PARDALOX_WINE_PORT 0
#endif

std::string Overrides() {
  std::string names;
  for (const std::string& name : kPlanted) names += (names.empty() ? "" : ",") + name;
  // The table's own: no Mono or Gecko (tests/CMakeLists.txt).
  return "mscoree,mshtml=;" + names + "=n,b";
}

// A folder holding the program and the marker under the given names.
fs::path Plant(const fs::path& folder, const fs::path& program, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  const fs::path copy = folder / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  for (const std::string& name : names) {
    fs::copy_file(fs::path(PARDALOX_WINE_TOOLS) / "planted_marker.dll", folder / (name + ".dll"),
                  fs::copy_options::overwrite_existing);
  }
  return copy;
}

// The planted names whose marker ran, sorted.
// "a, b and c", or "none".
std::string Listed(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) text += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

std::vector<std::string> Ran(const fs::path& folder) {
  std::vector<std::string> ran;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".dll.loaded")) ran.push_back(name.substr(0, name.size() - 11));
  }
  std::ranges::sort(ran);
  return ran;
}

testsupport::ProcessResult RunUnderWine(const fs::path& program) {
  testsupport::ProcessOptions options;
  options.args = {program.string()};
  options.cwd = program.parent_path().string();
  options.env["WINEDLLOVERRIDES"] = Overrides();
  return testsupport::RunProcess("wine", options);
}

// The lines of a successful run, each after its timestamp.
void ExpectSuccess(const std::string& what, const std::string& text, const std::string& url) {
  SCOPED_TRACE(what);
  const std::vector<std::string> expected = {"- Tool for testing connection to " + url,
                                             "- Version: 1.2.0 (14 March 2019)",
                                             "- Log file: C:\\windows\\temp\\TestPardaloxConnection.log",
                                             "- Attempting to connect to " + url + "...", "- Connection Successful."};
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_TRUE(text.ends_with("\n")) << text;
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << "line " << i + 1 << ": " << lines[i];
    EXPECT_EQ(m[1].str(), expected[i]) << "line " << i + 1;
  }
}

class PlantedDll : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = runner_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
    scratch_ = fs::temp_directory_path() / ("pardalox-planted-" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  WineRunner runner_{PARDALOX_WINE_TOOLS, PARDALOX_WINE_PORT};
  fs::path scratch_;
};

TEST_F(PlantedDll, NoneRunsInsideTheTool) {
  const fs::path tools = PARDALOX_WINE_TOOLS;

  // The control: without the guard, planted DLLs run.
  const fs::path control = scratch_ / "control";
  const testsupport::ProcessResult probe =
      RunUnderWine(Plant(control, tools / "unguarded_probe.exe", kPlantedForTheProbe));
  EXPECT_FALSE(probe.timedOut);
  EXPECT_EQ(Ran(control), kRunInTheProbe) << "the unguarded probe: " << probe.err;
  // What was seen, for the CI log (.ci/release.py prints these lines).
  std::cout << "planted: control, unguarded_probe.exe beside " << Listed(kPlantedForTheProbe) << ": exit "
            << probe.exitCode << ", the markers that ran: " << Listed(Ran(control)) << "\n";

  // The tool, as the table's probing row runs it: the signed release when
  // PARDALOX_WINE_EXE names it.
  const char* const other = std::getenv("PARDALOX_WINE_EXE");
  const fs::path exe =
      other != nullptr && *other != '\0' ? fs::absolute(other) : tools / "TestPardaloxConnection_e2e.exe";
  const fs::path folder = scratch_ / "tool";
  const fs::path planted = Plant(folder, exe, kPlanted);
  const fs::path log = fs::path(std::getenv("WINEPREFIX")) / "drive_c/windows/temp/TestPardaloxConnection.log";
  fs::create_directories(log.parent_path());
  std::error_code ignored;
  fs::remove(log, ignored);

  Peer peer(Server::Genuine, runner_.Port(), scratch_, {});
  const testsupport::ProcessResult r = RunUnderWine(planted);
  peer.Stop();

  EXPECT_EQ(Ran(folder), std::vector<std::string>()) << "planted DLLs ran inside " << exe;
  std::cout << "planted: the tool, " << exe.string() << " beside " << Listed(kPlanted) << ": exit " << r.exitCode
            << ", the markers that ran: " << Listed(Ran(folder)) << "\n";
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string url = "https://127.0.0.1:" + std::to_string(runner_.Port());
  ExpectSuccess("standard output", r.out, url);
  ASSERT_TRUE(fs::exists(log)) << log;
  EXPECT_EQ(testsupport::ReadFile(log.string()), r.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(peer.Requests(), 1);
}

}  // namespace
