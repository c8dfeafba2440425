#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// Descriptor numbers of the standard streams, switched to binary mode where the
// platform distinguishes it, so that a line feed is written as a single byte.
int StandardOutputFd();
int StandardErrorFd();

// Writes all of data to the descriptor, resuming after partial writes and
// interruptions.
Error WriteAll(int fd, std::string_view data);

// Text of an errno value as the C library words it.
std::string ErrnoText(int errnum);

}  // namespace platform
