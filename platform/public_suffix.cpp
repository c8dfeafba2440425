/*
 * Lends callers one list they must not free.
 */
#include "platform/public_suffix.h"

namespace platform {

const psl_ctx_t* PublicSuffixList() {
  struct Holder {
    psl_ctx_t* ctx = psl_latest(nullptr);
    ~Holder() { psl_free(ctx); }
  };
  static const Holder holder;
  // A failed load leaves ctx null.
  return holder.ctx != nullptr ? holder.ctx : psl_builtin();
}

}  // namespace platform
