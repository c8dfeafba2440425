#pragma once

#include <exception>
#include <string>

namespace platform {

// The text an error value carries for an exception caught at the edge of an
// operation: a system error's own message, the system's text for memory that
// ran out (std::bad_alloc), and what() for anything else.
std::string ExceptionText(const std::exception& e);

}  // namespace platform
