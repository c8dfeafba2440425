#pragma once

#include <libpsl.h>

namespace platform {

// The Public Suffix List: the newer of libpsl's built-in copy and the
// distribution's file, loaded once and only read afterwards.
const psl_ctx_t* PublicSuffixList();

}  // namespace platform
