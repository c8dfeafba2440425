/*
 * Turns a scenario into a command to run, with its arguments, environment and streams, and works
 * out where the log will be, both as Windows-style text and as a file on this machine.
 * NativeRunner starts the chosen build directly; WineRunner runs it under wine, with a launcher
 * program in front where the scenario needs one. WithRaceHosts and WithHostsFile wrap an
 * Invocation that is already filled in, so they come after Invoke.
 */
#include "tests/support/e2e_runners.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.h"

namespace testsupport::e2e {

namespace fs = std::filesystem;

namespace {

const char* const kNonAsciiName = "W\u00efndows-\u0412\u0438\u043d\u0434\u043e\u0432\u0441";

}  // namespace

Invocation NativeRunner::Invoke(const Scenario& s, const fs::path& scratch) const {
  Invocation run;
  switch (s.build) {
    case Build::Probe:
      run.program = builds_.probe.string();
      break;
    case Build::Nxdomain:
      run.program = builds_.nxdomain.string();
      break;
    case Build::Race:
      run.program = builds_.race.string();
      break;
  }
  run.options.in = s.streams.in;
  run.options.out = s.streams.out;
  run.options.err = s.streams.err;
  // Keeps two cases apart: no value for Unset, an empty string for Empty. Both are stored in the
  // environment map below.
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
  // With scratch "/tmp/x", Given yields "/tmp/x/Windows\temp\TestPardaloxConnection.log"; Empty
  // and Unset yield the "c:\windows" form. When this text starts with a slash, the join below
  // drops scratch, since an absolute right-hand path replaces the left.
  run.logText = (value && !value->empty() ? *value : "c:\\windows") + "\\temp\\TestPardaloxConnection.log";
  // Here the backslashes are part of a file name, which is relative to the
  // working directory when SystemRoot is not an absolute path.
  run.logFile = scratch / run.logText;
  return run;
}

// Returns the reason why the rows cannot run, or an empty string when they can. Ask before Invoke,
// which needs WINEPREFIX to be set.
std::string WineRunner::Unavailable() const {
  if (tools_.empty()) {
    return "this tree has no Windows build to run under Wine: configure it with PARDALOX_WINDOWS_BUILD_DIR";
  }
  const char* const prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix == '\0') {
    return "no WINEPREFIX: run the Wine rows through ctest, whose wine_prefix fixture makes the prefix";
  }
  return "";
}

Invocation WineRunner::Invoke(const Scenario& s, const fs::path& /*scratch*/) const {
  const char* const other = std::getenv("PARDALOX_WINE_EXE");
  fs::path exe = tools_ / "TestPardaloxConnection_e2e_nxdomain.exe";
  if (s.build == Build::Probe) {
    // The override replaces the Probe build only. It is made absolute because ToolPath needs a
    // path from the root.
    exe = other != nullptr && *other != '\0' ? fs::absolute(other) : tools_ / "TestPardaloxConnection_e2e.exe";
  } else if (s.build == Build::Race) {
    exe = tools_ / "TestPardaloxConnection_e2e_race.exe";
  }
  const fs::path driveC = fs::path(std::getenv("WINEPREFIX")) / "drive_c";

  Invocation run;
  run.program = "wine";

  // A Unix descriptor closed before Wine starts is taken by a file of
  // Wine's own; the tool starts without a standard handle only from a
  // Windows parent.
  std::string without;
  const Stream* const streams[3] = {&s.streams.in, &s.streams.out, &s.streams.err};
  Stream* const attach[3] = {&run.options.in, &run.options.out, &run.options.err};
  for (int i = 0; i < 3; ++i) {
    if (*streams[i] == Stream::Closed) {
      // Collects the closed descriptors as digits: input and error closed gives "02". Their
      // entries in run.options keep the default, and the launcher gets the digits.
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
      args = {(tools_ / "with_system_root.exe").string(), s.systemRoot == SystemRoot::Empty ? "empty" : "unset"};
      // The same directory as before, so windows stays unchanged; only the spelling expected in
      // the log path differs.
      windowsText = "c:\\windows";
      break;
    case SystemRoot::NonAscii:
      windows = driveC / kNonAsciiName;
      windowsText = std::string("C:\\") + kNonAsciiName;
      args = {(tools_ / "with_system_root.exe").string(), "set", windowsText};
      break;
    case SystemRoot::Missing:
      windows = driveC / "missing" / "Windows";
      windowsText = "C:\\missing\\Windows";
      args = {(tools_ / "with_system_root.exe").string(), "set", windowsText};
      break;
  }
  if (!without.empty()) {
    // Each launcher takes the front of the command line, so a scenario needing two cannot be
    // expressed and is rejected as an error in its row.
    if (!args.empty()) throw std::logic_error(s.name + ": one launcher at a time");
    args = {(tools_ / "without_std_handles.exe").string(), without};
  }
  if (s.during != During::Nothing) {
    if (!args.empty()) throw std::logic_error(s.name + ": one launcher at a time");
    args = {(tools_ / "during_run.exe").string(), s.during == During::CtrlC ? "ctrl-c" : "second-run",
            windowsText + "\\temp\\TestPardaloxConnection.log"};
  }
  // wine itself takes a Unix path, but a launcher is a Windows program and must be given the
  // tool's path in Windows form.
  args.push_back(args.empty() ? exe.string() : ToolPath(exe));
  run.options.args = args;

  // Missing must stay without its directory; for the others the log needs an existing temp
  // directory, and one already there is left as it is.
  if (s.systemRoot != SystemRoot::Missing) fs::create_directories(windows / "temp");
  run.logText = windowsText + "\\temp\\TestPardaloxConnection.log";
  run.logFile = windows / "temp" / "TestPardaloxConnection.log";
  return run;
}

std::string WineRunner::ToolPath(const fs::path& unixPath) const {
  // "/opt/t/a.exe" becomes "Z:\opt\t\a.exe": Wine by default maps drive Z: to the Unix root, so
  // the path must be absolute.
  std::string text = "Z:" + unixPath.string();
  std::ranges::replace(text, '/', '\\');
  return text;
}

void WithRaceHosts(Invocation& run, const std::vector<RaceAddress>& race, const fs::path& scratch) {
  std::ostringstream hosts;
  // The file hides the whole of /etc/hosts, so localhost has to be listed again. Repeating the
  // race host on several lines gives one name several addresses.
  hosts << "127.0.0.1 localhost\n::1 localhost\n";
  for (const RaceAddress& a : race) hosts << a.ip << " " << kRaceHost << "\n";
  const fs::path file = scratch / "hosts";
  WriteFile(file.string(), hosts.str());
  WithHostsFile(run, file);
}

void WithHostsFile(Invocation& run, const fs::path& file) {
  // The shell receives file as $0 and the old command as "$@": "wine a.exe" ends up as "unshare
  // ... sh -c ... file wine a.exe". The mount is visible only inside the new namespace, a failed
  // mount keeps the program from starting, and exec puts the program in the shell's place, so
  // signals and exit status are its own. Creating the namespace needs the privilege to mount.
  std::vector<std::string> args = {
      "--mount",     "--propagation", "private", "--", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
      file.string(), run.program};
  args.insert(args.end(), run.options.args.begin(), run.options.args.end());
  run.program = "unshare";
  run.options.args = args;
}

}  // namespace testsupport::e2e
