#include "platform/public_suffix.h"

namespace platform {

const psl_ctx_t* PublicSuffixList() {
#ifdef _WIN32
  // psl_latest would prefer the file named when libpsl was built, if present
  // and newer. Windows resolves that build-time name against the working
  // folder or the current drive, where any user may create folders, so a
  // planted list could decide which wildcard certificates and cookie domains
  // pass. The list compiled into the executable is the only one used.
  return psl_builtin();
#else
  // The distribution's file (Debian's libpsl names a root-owned one), when
  // newer than the built-in copy.
  struct Holder {
    psl_ctx_t* ctx = psl_latest(nullptr);
    ~Holder() { psl_free(ctx); }
  };
  static const Holder holder;
  return holder.ctx != nullptr ? holder.ctx : psl_builtin();
#endif
}

}  // namespace platform
