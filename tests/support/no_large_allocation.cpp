// Loaded with LD_PRELOAD into the tool by the end-to-end row of a system
// whose memory has run out: every allocation of 1 MiB or more fails with
// ENOMEM, as it does for a process at its address-space limit, while the
// small ones that a run needs succeed. Declared here, not through
// <cstdlib>, whose declaration carries attributes of its own.

#include <cerrno>
#include <cstddef>

extern "C" {

void* __libc_malloc(std::size_t size);
void* malloc(std::size_t size);

void* malloc(std::size_t size) {
  if (size >= (std::size_t{1} << 20)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

}  // extern "C"
