// planted_marker.dll: a DLL that leaves a mark when it runs, for the Wine
// table's planted-DLL row (tests/planted_dll_test.cpp). Copied beside a
// program under the name of a DLL that the program loads, it creates
// <its own path>.loaded (for example bcrypt.dll.loaded) as soon as a process
// loads it, before anything calls it: the file shows that a DLL from the
// program's folder ran inside the program.

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    constexpr wchar_t kSuffix[] = L".loaded";
    wchar_t path[MAX_PATH + sizeof kSuffix / sizeof kSuffix[0]];
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      lstrcpyW(path + length, kSuffix);
      const HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
    }
  }
  return TRUE;
}
