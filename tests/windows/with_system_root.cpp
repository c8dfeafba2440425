// with_system_root: runs a Windows program with SystemRoot set to a value of
// our choosing, empty, or not set at all, for the end-to-end table's runs
// under Wine.
//
//   with_system_root.exe set <value> <program>
//   with_system_root.exe empty <program>
//   with_system_root.exe unset <program>
//
// The program inherits standard input, output and error; the exit status is
// the program's.
//
// On Windows an environment block passed to CreateProcessW is all it takes.
// Wine, however, sets SystemRoot to its own Windows directory in every process
// it starts, over the parent's block. So the program is created suspended,
// and before its first instruction runs its environment pointer is pointed at
// a copy of the intended block, written into its address space; then it is
// resumed. Everything else in the block is this launcher's own environment.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "launch.h"

namespace {

int Fail(const wchar_t* what) { return LaunchFailed(L"with_system_root", what); }

bool IsSystemRoot(const wchar_t* entry) { return _wcsnicmp(entry, L"SystemRoot=", 11) == 0; }

// This process's environment without SystemRoot, then SystemRoot as asked.
std::vector<wchar_t> EnvironmentBlock(const std::wstring& mode, const std::wstring& value) {
  std::vector<wchar_t> block;
  wchar_t* const own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (IsSystemRoot(entry)) continue;
    block.insert(block.end(), entry, entry + std::wcslen(entry) + 1);
  }
  FreeEnvironmentStringsW(own);
  if (mode != L"unset") {
    const std::wstring entry = L"SystemRoot=" + value;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back(L'\0');
  return block;
}

// Where RTL_USER_PROCESS_PARAMETERS keeps the environment on x64: the block
// and its size in bytes (which Wine uses when it copies the block).
constexpr std::size_t kEnvironmentOffset = 0x80;
constexpr std::size_t kEnvironmentSizeOffset = 0x3f0;

template <typename T>
bool ReadRemote(HANDLE process, const void* address, T& value) {
  SIZE_T done = 0;
  return ReadProcessMemory(process, address, &value, sizeof value, &done) && done == sizeof value;
}

template <typename T>
bool WriteRemote(HANDLE process, void* address, const T& value) {
  SIZE_T done = 0;
  return WriteProcessMemory(process, address, &value, sizeof value, &done) && done == sizeof value;
}

// True when the block at remote holds exactly size bytes: its first empty
// entry (the end of the block) is its last character.
bool IsBlockOfSize(HANDLE process, const void* remote, SIZE_T size) {
  if (remote == nullptr || size < 2 * sizeof(wchar_t) || size % sizeof(wchar_t) != 0) return false;
  std::vector<wchar_t> copy(size / sizeof(wchar_t));
  SIZE_T done = 0;
  if (!ReadProcessMemory(process, remote, copy.data(), size, &done) || done != size) return false;
  std::size_t i = 0;
  while (i < copy.size() && copy[i] != L'\0') i += std::wcslen(&copy[i]) + 1;
  return i == copy.size() - 1;
}

bool PlaceEnvironment(HANDLE process, const std::vector<wchar_t>& block) {
  PROCESS_BASIC_INFORMATION info{};
  ULONG length = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, &length) != 0) return false;
  PEB peb{};
  if (!ReadRemote(process, info.PebBaseAddress, peb)) return false;
  char* const params = reinterpret_cast<char*>(peb.ProcessParameters);
  void* current = nullptr;
  SIZE_T currentSize = 0;
  if (!ReadRemote(process, params + kEnvironmentOffset, current) ||
      !ReadRemote(process, params + kEnvironmentSizeOffset, currentSize)) {
    return false;
  }
  // Check the layout before writing to it.
  if (!IsBlockOfSize(process, current, currentSize)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const SIZE_T bytes = block.size() * sizeof(wchar_t);
  void* const remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  SIZE_T done = 0;
  if (remote == nullptr || !WriteProcessMemory(process, remote, block.data(), bytes, &done) || done != bytes) {
    return false;
  }
  return WriteRemote(process, params + kEnvironmentOffset, remote) &&
         WriteRemote(process, params + kEnvironmentSizeOffset, bytes);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const int programArg = mode == L"set" ? 3 : 2;
  if ((mode != L"set" && mode != L"empty" && mode != L"unset") || argc != programArg + 1) {
    std::fwprintf(stderr, L"usage: with_system_root.exe set <value> <program> | empty <program> | unset <program>\n");
    return kLaunchFailed;
  }
  const std::vector<wchar_t> block = EnvironmentBlock(mode, mode == L"set" ? argv[2] : L"");

  PROCESS_INFORMATION child{};
  if (!Launch(argv[programArg], GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
              GetStdHandle(STD_ERROR_HANDLE), CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
              const_cast<wchar_t*>(block.data()), child)) {
    return Fail(L"CreateProcessW");
  }
  if (!PlaceEnvironment(child.hProcess, block)) {
    const int status = Fail(L"placing the environment");
    TerminateProcess(child.hProcess, kLaunchFailed);
    return status;
  }
  ResumeThread(child.hThread);
  return WaitForExit(child);
}
