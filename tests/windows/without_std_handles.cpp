// without_std_handles: runs a Windows program without some of its standard
// handles, as a Windows parent (a scheduler, a service) may start it, for the
// end-to-end table's runs under Wine:
//
//   without_std_handles.exe <handles> <program>
//
// <handles> names the handles the program starts without, by any of the
// digits 0 (input), 1 (output) and 2 (error); it gets this launcher's own for
// the others. The exit status is the program's.
//
// Under Wine only a Windows parent can do this: a Unix process started with a
// descriptor closed finds that number taken by a file of Wine's own by the
// time the program runs.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "launch.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || std::wcsspn(argv[1], L"012") != std::wcslen(argv[1])) {
    std::fwprintf(stderr, L"usage: without_std_handles.exe <handles: digits 0, 1, 2> <program>\n");
    return kLaunchFailed;
  }
  const auto handle = [without = std::wstring(argv[1])](DWORD which, wchar_t digit) {
    return without.find(digit) == std::wstring::npos ? GetStdHandle(which) : nullptr;
  };
  PROCESS_INFORMATION child{};
  if (!Launch(argv[2], handle(STD_INPUT_HANDLE, L'0'), handle(STD_OUTPUT_HANDLE, L'1'), handle(STD_ERROR_HANDLE, L'2'),
              0, nullptr, child)) {
    return LaunchFailed(L"without_std_handles", L"CreateProcessW");
  }
  return WaitForExit(child);
}
