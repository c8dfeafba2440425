#include "platform/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace platform {

void InitOpenSsl() {
  // Each choice is made once per process: whichever call first initialises
  // the library settles whether the configuration is loaded and whether a
  // cleanup runs at exit. Later implicit initialisations keep that choice.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace platform
