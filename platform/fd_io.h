#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// Switches a descriptor to binary mode where the platform distinguishes it,
// so that a line feed is written as a single byte.
void SetBinaryMode(int fd);

// Writes all of data to the descriptor, resuming after partial writes and
// interruptions. A Windows console gets the text as UTF-16.
Error WriteAll(int fd, std::string_view data);

}  // namespace platform
