// during_run: does something to a Windows program while it runs, once its
// log holds the line of its first attempt ("- Attempting to connect to"),
// for the end-to-end table's runs under Wine:
//
//   during_run.exe ctrl-c <log> <program>
//       sends Ctrl+C to every process of a console of
//       this launcher's own, which the program shares, as a key press in it
//       does, and exits with the program's status;
//   during_run.exe second-run <log> <program>
//       runs the program a second time, with this launcher's standard error
//       as the second run's output and error, waits for it, then ends the
//       first run and exits with the second run's status.
//
// The first run has this launcher's standard handles. <log> is the Windows
// path of the program's log. (No Ctrl+Break: Wine 8 refuses to send it to
// a console's processes.) A step that does not happen in time ends the
// program and the launcher with kLaunchFailed.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "launch.h"

namespace {

constexpr DWORD kStepLimitMs = 60000;
constexpr const char* kAttemptLine = "- Attempting to connect to ";

int Fail(const wchar_t* what) { return LaunchFailed(L"during_run", what); }

// Whether the file holds the line of the first attempt. The program keeps
// its log open for writing; reading it beside that is allowed.
bool LogHoldsAttempt(const wchar_t* log) {
  HANDLE file = CreateFileW(log, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (text.size() < (1u << 20) && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(file);
  return text.find(kAttemptLine) != std::string::npos;
}

// Waits until the program has written its attempt line; false when it ended
// first or took too long.
bool WaitForAttempt(const wchar_t* log, const PROCESS_INFORMATION& child) {
  for (DWORD waited = 0; waited < kStepLimitMs; waited += 50) {
    if (LogHoldsAttempt(log)) return true;
    if (WaitForSingleObject(child.hProcess, 50) == WAIT_OBJECT_0) return false;
  }
  return false;
}

// The event reaches this launcher too: it lets the program answer it.
BOOL WINAPI IgnoreEvent(DWORD) { return TRUE; }

// Ends a program that did not end in time, and says so.
int Abandon(const PROCESS_INFORMATION& child, const wchar_t* what) {
  const int status = Fail(what);
  TerminateProcess(child.hProcess, kLaunchFailed);
  WaitForExit(child);
  return status;
}

int Interrupt(DWORD event, const wchar_t* log, const wchar_t* program) {
  // The handles as they are before a console of our own replaces them.
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // A console of this launcher's own, whatever it was started with: under
  // Wine a program started from a Unix process with pipes has a console that
  // takes no events.
  FreeConsole();
  if (!AllocConsole()) return Fail(L"AllocConsole");
  SetConsoleCtrlHandler(IgnoreEvent, TRUE);
  PROCESS_INFORMATION child{};
  if (!Launch(program, in, out, err, 0, nullptr, child)) return Fail(L"CreateProcessW");
  if (!WaitForAttempt(log, child)) return Abandon(child, L"waiting for the attempt line");
  if (!GenerateConsoleCtrlEvent(event, 0)) return Abandon(child, L"GenerateConsoleCtrlEvent");
  if (WaitForSingleObject(child.hProcess, kStepLimitMs) != WAIT_OBJECT_0) {
    return Abandon(child, L"waiting for the program to end after the event");
  }
  return WaitForExit(child);
}

int SecondRun(const wchar_t* log, const wchar_t* program) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION first{};
  if (!Launch(program, GetStdHandle(STD_INPUT_HANDLE), out, out, 0, nullptr, first)) return Fail(L"CreateProcessW");
  if (!WaitForAttempt(log, first)) return Abandon(first, L"waiting for the attempt line");
  PROCESS_INFORMATION second{};
  if (!Launch(program, GetStdHandle(STD_INPUT_HANDLE), err, err, 0, nullptr, second)) {
    return Abandon(first, L"CreateProcessW (second run)");
  }
  if (WaitForSingleObject(second.hProcess, kStepLimitMs) != WAIT_OBJECT_0) {
    Abandon(first, L"waiting for the second run");
    return Abandon(second, L"waiting for the second run");
  }
  const int status = WaitForExit(second);
  TerminateProcess(first.hProcess, kLaunchFailed);
  WaitForExit(first);
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc == 4 ? argv[1] : L"";
  if (mode == L"ctrl-c") return Interrupt(CTRL_C_EVENT, argv[2], argv[3]);
  if (mode == L"second-run") return SecondRun(argv[2], argv[3]);
  std::fwprintf(stderr, L"usage: during_run.exe ctrl-c|second-run <log> <program>\n");
  return kLaunchFailed;
}
