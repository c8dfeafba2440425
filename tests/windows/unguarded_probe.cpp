// unguarded_probe.exe: the control of the Wine table's planted-DLL row
// (tests/planted_dll_test.cpp). It loads what the tool loads, the way the
// tool did before its entry point narrowed the DLL search: USER32 at
// start-up, and a random number through the crypto provider, as OpenSSL's
// random source draws it (CryptAcquireContextW, CryptGenRandom). It has no
// DLL search guard, so a DLL planted beside it under one of those names runs
// inside it. Exit status 0 when it drew the number, 1 when not (a planted DLL
// in place of one the provider needs makes it fail).

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

int main() {
  // A function of USER32 that needs no display: the import that makes the
  // loader map USER32, and what it loads, at start-up.
  if (!IsCharAlphaW(L'a')) return 1;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return 1;
  }
  BYTE random[32];
  const BOOL drawn = CryptGenRandom(provider, sizeof random, random);
  CryptReleaseContext(provider, 0);
  return drawn ? 0 : 1;
}
