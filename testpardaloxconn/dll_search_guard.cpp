// The Windows executable's entry point (linked with -Wl,-e,pardalox_guarded_start,
// see cmake/PardaloxSettings.cmake): it keeps DLLs out of the process unless
// they come from System32, and only then starts the C runtime.
//
// Windows looks for a DLL that is not a KnownDLL in the program's own folder
// first: for the imports of the DLLs the program imports, and for every
// LoadLibrary a system library makes later on the process's behalf (the
// crypto provider that CryptAcquireContext loads, for instance). The tool is
// downloaded and started from a Downloads folder, where a web page may once
// have dropped a DLL of that name; it would run inside the tool. The loader
// resolves the executable's own imports before this function runs, which is
// why those are kept to KnownDLLs (scripts/windows/check_exe.py checks it);
// everything loaded later goes through the search that this function narrows
// to System32, ahead of the C runtime's start-up and of every static
// constructor (libssp's, for one, acquires a crypto provider).
//
// The runtime libraries' own loads come after this and are of KnownDLLs:
// MinGW's delay-load helper loads USER32 with LoadLibraryA, its rand_s
// ADVAPI32 with LoadLibraryW; with the default directories set here, they
// search System32 alone as well.
//
// Nothing of the C runtime may be used here: it is not started yet.

#include <windows.h>

extern "C" int mainCRTStartup();

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

constexpr char kRefusal[] =
    "This Windows cannot keep DLLs from the program's folder out of the program (it lacks "
    "SetDefaultDllDirectories: install update KB2533623), so the program does not run.\n";

}  // namespace

// SetDefaultDllDirectories came with Windows 8 and, for Windows 7, with
// update KB2533623 (2011, a prerequisite of many later Windows 7 updates). It is
// looked up by name so that the program still starts without it, and then
// refuses to run: without the function nothing keeps the program's folder out
// of the search, and a verdict given with a planted DLL inside the process
// cannot be trusted. An unused LOAD_LIBRARY_SEARCH_SYSTEM32 flag is refused by
// the same check, as SetDefaultDllDirectories fails on it.
//
// No stack protector: the guard value changes while this frame is live (libssp
// sets it in a static constructor, which mainCRTStartup runs).
#if defined(_MSC_VER)
#define PARDALOX_NO_STACK_PROTECTOR __declspec(safebuffers)
#else
#define PARDALOX_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif

extern "C" PARDALOX_NO_STACK_PROTECTOR int pardalox_guarded_start() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, "SetDefaultDllDirectories") : nullptr;
  // FARPROC is a pointer to a function of another type; through void* the
  // conversion is the one Windows documents for GetProcAddress.
  const auto setDefaultDllDirectories =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(found));
  if (setDefaultDllDirectories == nullptr || !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kRefusal, sizeof kRefusal - 1, &written, nullptr);
    ExitProcess(1);
  }
  return mainCRTStartup();
}
