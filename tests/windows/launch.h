#pragma once

// Starting a program as a Windows parent does, for the test launchers beside
// this file. The program's path is its whole command line; the launcher exits
// with the program's status, or with kLaunchFailed when it could not run it.

#include <windows.h>

#include <cstdio>
#include <string>

constexpr int kLaunchFailed = 125;

inline int LaunchFailed(const wchar_t* launcher, const wchar_t* what) {
  std::fwprintf(stderr, L"%ls: %ls failed (error %lu)\n", launcher, what, GetLastError());
  return kLaunchFailed;
}

// CreateProcessW with the given standard handles; flags and environment as
// it takes them.
inline bool Launch(const wchar_t* program, HANDLE in, HANDLE out, HANDLE err, DWORD flags, void* environment,
                   PROCESS_INFORMATION& child) {
  std::wstring commandLine = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, flags, environment, nullptr, &startup,
                        &child) != 0;
}

// Waits until the child ends and returns its exit status.
inline int WaitForExit(const PROCESS_INFORMATION& child) {
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = kLaunchFailed;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return static_cast<int>(status);
}
