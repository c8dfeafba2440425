// Loaded with LD_PRELOAD into the tool by the end-to-end row of a system that
// has no thread to give: every pthread_create fails with EAGAIN, as it does
// for a process at its thread limit (RLIMIT_NPROC, a cgroup's pids.max).
// Declared here, not through <pthread.h>, whose declaration carries
// attributes of its own; the arguments are all pointers, as there.

#include <cerrno>

extern "C" {

int pthread_create(void* thread, const void* attributes, void* (*start)(void*), void* argument);

int pthread_create(void* /*thread*/, const void* /*attributes*/, void* (* /*start*/)(void*), void* /*argument*/) {
  return EAGAIN;
}

}  // extern "C"
