#pragma once

// What the tests of name_lookup.h see of its threads and change in them; the
// tool itself uses none of it.

#include <functional>

namespace platform {

// Hosts file reads and system calls of this process that have not ended yet.
int RunningLookups();

// How a lookup's thread is started: run work on a new thread and return, or
// throw std::system_error (or std::bad_alloc) when no thread can be started.
// A detached std::thread unless replaced.
using ThreadStarter = std::function<void(std::function<void()> work)>;

// Replaces the thread starter of every later lookup and returns the one it
// replaces; for tests that make a thread start fail.
ThreadStarter ReplaceThreadStarter(ThreadStarter starter);

}  // namespace platform
