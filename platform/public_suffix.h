#pragma once

#include <libpsl.h>

namespace platform {

// The Public Suffix List, only read: on Windows the copy compiled into the
// executable and nothing else; elsewhere the newer of libpsl's built-in copy
// and the distribution's file, loaded once.
const psl_ctx_t* PublicSuffixList();

}  // namespace platform
