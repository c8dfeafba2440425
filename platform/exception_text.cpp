/*
 * Picks an exception's text by its dynamic type, testing the types that carry an error code before
 * falling back to what().
 */
#include "platform/exception_text.h"

#include <boost/system/system_error.hpp>
#include <new>
#include <system_error>

#include "platform/system_error_text.h"

namespace platform {

std::string ExceptionText(const std::exception& e) {
  if (const auto* boostError = dynamic_cast<const boost::system::system_error*>(&e)) {
    return SystemErrorText(boostError->code());
  }
  // Uses the code's message because what() can also hold context added by the thrower.
  if (const auto* stdError = dynamic_cast<const std::system_error*>(&e)) return stdError->code().message();
  // Also matches std::bad_array_new_length, which derives from bad_alloc; neither carries a code,
  // so one is made.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return std::make_error_code(std::errc::not_enough_memory).message();
  }
  return e.what();
}

}  // namespace platform
