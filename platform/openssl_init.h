#pragma once

namespace platform {

// Sets OpenSSL up for this process, and must come before any other use of
// it: no configuration file is read (neither OPENSSL_CONF nor the one under
// the compiled-in OPENSSLDIR), so nothing outside the program changes
// protocol versions, security levels or providers; and no cleanup is
// registered to run at exit, since the process frees its memory anyway.
// Should it fail, OpenSSL stays unusable and every later use of it fails as
// an ordinary error.
void InitOpenSsl();

}  // namespace platform
